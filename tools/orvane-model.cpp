// Writes the network files the model-engine stand-ins load:
//   orvane-model model <description> <output>   a model file from its text description
//   orvane-model kernels <output>               the GPU engine's kernel file with every operator
// The description's statements are those of nn_model.h (ParseModelText).
#include <cstdio>
#include <string>
#include <vector>

#include "nn_model.h"

namespace {

// Returns 2 so that main can pass it straight on, which keeps a wrong command line distinct from
// the 1 of a run that failed.
int Usage()
{
    fprintf(stderr,
            "usage: orvane-model model <description> <output>\n"
            "       orvane-model kernels <output>\n");
    return 2;
}

// Replaces whatever the path held, since "wb" truncates on open, and reports its own errors, so
// callers only turn the result into an exit code.
bool WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        fprintf(stderr, "orvane-model: cannot create %s\n", path.c_str());
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands left of && so that it runs even after a short write; buffered bytes may reach
    // the disk only here, so its failure counts too.
    ok = (fclose(file) == 0) && ok;
    if (!ok) {
        fprintf(stderr, "orvane-model: cannot write %s\n", path.c_str());
        // A truncated file must not stay behind, where it could be taken for a complete one.
        remove(path.c_str());
    }
    return ok;
}

int WriteModel(const std::string& descriptionPath, const std::string& outputPath)
{
    std::vector<unsigned char> text;
    if (!nnmodel::ReadWholeFile(descriptionPath, &text)) {
        fprintf(stderr, "orvane-model: cannot read %s\n", descriptionPath.c_str());
        return 1;
    }
    nnmodel::Model model;
    std::string error;
    if (!nnmodel::ParseModelText(std::string(text.begin(), text.end()), &model, &error)) {
        fprintf(stderr, "orvane-model: %s: %s\n", descriptionPath.c_str(), error.c_str());
        return 1;
    }
    std::vector<unsigned char> bytes = nnmodel::SerializeModel(model);
    // The serialized bytes are parsed again before the output is opened, so a model that does not
    // read back leaves an existing output file untouched.
    nnmodel::Model check;
    if (bytes.empty() || nnmodel::ParseModel(bytes.data(), bytes.size(), &check) != nnmodel::Status::kOk) {
        fprintf(stderr, "orvane-model: %s: the model does not read back\n", descriptionPath.c_str());
        return 1;
    }
    return WriteBytes(outputPath, bytes) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // With the program name dropped, "model in.txt out.bin" gives three entries, and the mode word
    // is args[0].
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "model") {
        return WriteModel(args[1], args[2]);
    }
    if (args.size() == 2 && args[0] == "kernels") {
        return WriteBytes(args[1], nnmodel::SerializeKernelCache(nnmodel::AllOpKinds())) ? 0 : 1;
    }
    return Usage();
}
