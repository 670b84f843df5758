// orvane-hdr run as a user runs it: the built binary on a generated burst, then each of its
// error cases with its message and exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "burst/description.h"
#include "burst/maker.h"

namespace {

namespace fs = std::filesystem;

// An exitCode of -1 stands for a command that did not end through a normal exit, so it cannot be
// mistaken for a status from the tool.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed text
// check and not as an error of its own.
std::string ReadText(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Makes one shell word of any argument. Inside single quotes only the quote itself is special, so
// it is written as: close, escaped quote, reopen. The argument it's becomes 'it'\''s'.
std::string Quote(const std::string& arg)
{
    std::string quoted = "'";
    for (char c : arg) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

class OrvaneHdr : public ::testing::Test {
protected:
    // The burst is generated once and shared by all tests in the suite, so no test may change it;
    // those that need a damaged or edited one work on CopyBurst.
    static void SetUpTestSuite()
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/orvane-hdr-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        burst::BurstOptions options;
        options.width = 320;
        options.height = 240;
        options.samples = 1;
        options.previews = false;
        std::string error;
        ASSERT_TRUE(burst::MakeBurst(options, Burst().string(), &error)) << error;
    }
    static void TearDownTestSuite()
    {
        // With an error code passed in, a failed removal is ignored instead of throwing out of the
        // teardown.
        std::error_code code;
        fs::remove_all(root_, code);
    }

    static fs::path Burst() { return root_ / "burst"; }

    // A copy of the burst that a case may spoil.
    static fs::path CopyBurst(const std::string& name)
    {
        const fs::path copy = root_ / name;
        // Clears what an earlier copy of the same name left behind, so the result holds the files
        // of the shared burst and nothing else.
        fs::remove_all(copy);
        fs::copy(Burst(), copy, fs::copy_options::recursive);
        return copy;
    }

    // Runs the tool with the library's log on standard error limited to errors.
    static ToolRun Run(const std::vector<std::string>& args)
    {
        // The counter gives every run its own pair of output files, so one run's text is never
        // read as another's, and the files stay in place until the suite ends.
        static int runs = 0;
        const fs::path out = root_ / ("stdout" + std::to_string(runs));
        const fs::path err = root_ / ("stderr" + std::to_string(runs));
        ++runs;
        std::string command = Quote(ORVANE_HDR_TOOL);
        for (const std::string& arg : args) {
            command += " " + Quote(arg);
        }
        // The redirections are added after the quoted arguments and must stay outside the quotes,
        // or the shell would pass them to the tool as text.
        command += " >" + Quote(out.string()) + " 2>" + Quote(err.string());
        const int status = std::system(command.c_str());
        ToolRun run;
        // std::system returns a wait status, not an exit code. WEXITSTATUS has a meaning only when
        // WIFEXITED holds, which it does not for a command killed by a signal.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadText(out);
        run.err = ReadText(err);
        return run;
    }

    static fs::path root_;
};

// A static data member that is not inline needs this one definition outside the class;
// SetUpTestSuite gives it its value.
fs::path OrvaneHdr::root_;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The request runs over every frame; at this size the first E-short frame's registration is
// refused, so the library skips the E-short fusion (-988), says so, and the tool writes no image
// and exits 0.
TEST_F(OrvaneHdr, RunsTheBurstAndReportsTheStatusAndStatistics)
{
    const fs::path out = root_ / "out";
    const ToolRun run = Run({Burst().string(), "--out", out.string(), "--timing", "--log-level", "7"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // Progress lines count frames from 1, so the six frames of the default plan appear as 1/6 to
    // 6/6. The tool's error messages count from 0.
    for (int i = 1; i <= 6; ++i) {
        EXPECT_TRUE(Contains(run.out, "frame " + std::to_string(i) + "/6")) << run.out;
    }
    EXPECT_TRUE(Contains(run.out, "Registration")) << run.out;
    EXPECT_TRUE(Contains(run.out, "normal 4, E-short 2, short 0, long 0; reference frame 0")) << run.out;
    EXPECT_TRUE(Contains(run.out, "ORVANE_TOTAL_TIME")) << run.out;
    EXPECT_FALSE(Contains(run.out, "not logged")) << run.out;
    EXPECT_TRUE(fs::is_regular_file(out / "statistics.json"));
    EXPECT_TRUE(Contains(run.out, "status: no output: the two E-short frames could not be fused (-988)")) << run.out;
    EXPECT_TRUE(Contains(run.out, "E-short fusion   skipped")) << run.out;
    EXPECT_FALSE(fs::exists(out / "result.nv12"));
    EXPECT_FALSE(fs::exists(out / "result.png"));
    // The status in the file must be the one printed to the user, so a script reading the JSON
    // sees the skip although the exit status is 0.
    EXPECT_TRUE(Contains(ReadText(out / "statistics.json"), "\"status\":-988"));
}

// A request that succeeds writes the image only when its algo_type asks for output (3 asks for
// none: the output buffer is untouched and must not pass for a result). The real library does
// not reach status 0 yet: a stand-in with its entry points succeeds every request.
TEST_F(OrvaneHdr, ImageOnlyWhenTheLibraryWroteOne)
{
    for (const int algoType : {0, 3}) {
        SCOPED_TRACE(algoType);
        const fs::path burst = CopyBurst("algo-type-" + std::to_string(algoType));
        std::string description = ReadText(burst / "burst.txt");
        const size_t at = description.find("algo_type = 0");
        // The edit relies on the exact text that the burst maker writes. If that changes, the test
        // stops here instead of running both cases with the same description.
        ASSERT_NE(at, std::string::npos);
        description.replace(at, std::string("algo_type = 0").size(), "algo_type = " + std::to_string(algoType));
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the tool reads the file.
        std::ofstream(burst / "burst.txt", std::ios::binary | std::ios::trunc) << description;
        const fs::path out = root_ / ("out-algo-type-" + std::to_string(algoType));
        const ToolRun run = Run({burst.string(), "--out", out.string(), "--library", ORVANE_HDR_STAND_IN});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(Contains(run.out, "status: done")) << run.out;
        EXPECT_TRUE(fs::is_regular_file(out / "statistics.json"));
        // Both cases exit with 0 and write statistics; they differ in the image files and in the
        // line that explains why there are none.
        if (algoType == 3) {
            EXPECT_TRUE(Contains(run.out, "no result image was written: algo_type 3 asks the library for no output"))
                << run.out;
            EXPECT_FALSE(fs::exists(out / "result.nv12"));
            EXPECT_FALSE(fs::exists(out / "result.png"));
        } else {
            // NV12 holds a full-size luma plane and a chroma plane of half that size: 76800 +
            // 38400 = 115200 bytes for 320 x 240.
            EXPECT_EQ(fs::file_size(out / "result.nv12"), 320u * 240u * 3 / 2);
            EXPECT_TRUE(fs::is_regular_file(out / "result.png"));
        }
    }
}

TEST_F(OrvaneHdr, JsonGoesAloneToStandardOutput)
{
    const ToolRun run = Run({Burst().string(), "--out", (root_ / "json").string(), "--json", "--log-level", "7"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Fatal, because the next check calls front(), which is undefined on an empty string.
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.front(), '{');
    EXPECT_EQ(run.out.substr(run.out.size() - 2), "}\n");
    EXPECT_TRUE(Contains(run.out, "\"frameOrder\":{\"normal\":4,\"eShort\":2")) << run.out;
    EXPECT_TRUE(Contains(run.out, "\"registration\":{\"mergedFrames\":")) << run.out;
    EXPECT_TRUE(Contains(run.out, "{\"index\":1,\"tracked\":")) << run.out;
    // Progress moves to standard error with --json, which leaves standard output free for a
    // parser.
    EXPECT_TRUE(Contains(run.err, "frame 6/6")) << run.err;
    // Standard output must equal the statistics file plus one final newline, so the two forms
    // cannot drift apart.
    EXPECT_EQ(run.out, ReadText(root_ / "json" / "statistics.json") + "\n");
}

// A debug property reaches the library: the forced error fails the request.
TEST_F(OrvaneHdr, PropertiesReachTheLibrary)
{
    const fs::path props = root_ / "props.txt";
    // The comment line at the top makes the reader of property files skip it before it reaches the
    // property.
    std::ofstream(props) << "# forced error\nvendor.debug.orvane.returnError=1\n";
    // The same property is given on the command line and through a file, and both ways must end in
    // the same failure.
    for (const std::vector<std::string>& how :
         {std::vector<std::string>{"--prop", "vendor.debug.orvane.returnError=1"},
          std::vector<std::string>{"--prop-file", props.string()}}) {
        std::vector<std::string> args = {Burst().string(), "--out", (root_ / "props").string(), "--log-level", "7"};
        args.insert(args.end(), how.begin(), how.end());
        const ToolRun run = Run(args);
        // Status 4 marks a request that ran into the library and failed there, apart from wrong
        // usage (1), bad input (2) and a library that cannot be loaded (3).
        EXPECT_EQ(run.exitCode, 4) << how[0] << run.out << run.err;
        EXPECT_TRUE(Contains(run.err, "the request failed at frame 0: failed: unsupported argument, size or mode, "
                                      "a failed processing step, or a forced error (-999)"))
            << how[0] << run.err;
    }
}

// A bypassed library runs nothing: no image may pass for a result.
TEST_F(OrvaneHdr, BypassedRequestWritesNoImage)
{
    const fs::path out = root_ / "bypass";
    const ToolRun run = Run({Burst().string(), "--out", out.string(), "--prop", "vendor.orvane.bypassAlgo=1"});
    // The skipped E-short fusion also leaves no image but exits with 0, because it still yields
    // statistics. Here the library wrote none, so the run counts as failed.
    EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "no output: the library wrote no statistics")) << run.out;
    EXPECT_TRUE(Contains(run.err, "orvane-hdr: the request ended without a result")) << run.err;
    EXPECT_FALSE(fs::exists(out / "result.nv12"));
    EXPECT_FALSE(fs::exists(out / "result.png"));
}

TEST_F(OrvaneHdr, HelpExplainsEveryOption)
{
    const ToolRun run = Run({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    // The space after "--prop " matters: without it the text of --prop-file would satisfy the
    // check even if --prop were missing from the help.
    for (const char* option : {"--out", "--library", "--tuning", "--kernels", "--prop ", "--prop-file", "--json",
                               "--timing", "--log-level", "--quiet", "--help", "Exit status", "-988"}) {
        EXPECT_TRUE(Contains(run.out, option)) << option;
    }
}

// The expected half of a case: the name labels failures, and the message is a part of what must
// appear on standard error.
struct ErrorCase {
    const char* name;
    int exitCode;
    const char* message;
};

TEST_F(OrvaneHdr, ErrorsSayWhatIsWrongAndExitNonZero)
{
    const fs::path malformed = CopyBurst("malformed");
    {
        // The inner block closes the stream, so the added text is on disk before the tool runs.
        // The burst already has a frame 2, so the addition is both a repeated section and an
        // unknown key; the checks below do not depend on which one is reported.
        std::ofstream description(malformed / "burst.txt", std::ios::app);
        description << "[frame 2]\nexposure_colour = 7\n";
    }
    const fs::path shortFrame = CopyBurst("short-frame");
    fs::resize_file(shortFrame / "frame_02.nv12", fs::file_size(shortFrame / "frame_02.nv12") - 2);
    const fs::path noFrame = CopyBurst("no-frame");
    fs::remove(noFrame / "frame_03.nv12");
    // This one empty folder serves two cases: as a burst folder it lacks burst.txt, and as a
    // kernel folder it lacks orvane.cl.
    const fs::path emptyKernels = root_ / "empty-kernels";
    fs::create_directories(emptyKernels);

    const std::string b = Burst().string();
    const std::string out = (root_ / "errors").string();
    // The exit status tells the kinds of error apart: 1 for the command line itself, 2 for files,
    // folders or property values that cannot be used, 3 for a library that does not load.
    const struct {
        ErrorCase expect;
        std::vector<std::string> args;
    } cases[] = {
        {{"no folder given", 1, "no burst folder given"}, {}},
        {{"unknown option", 1, "unknown option --colour"}, {b, "--colour"}},
        {{"option without value", 1, "--out needs a value"}, {b, "--out"}},
        {{"bad property form", 1, "--prop takes NAME=VALUE"}, {b, "--prop", "novalue"}},
        {{"missing burst folder", 2, "no burst folder at /nonexistent/burst"}, {"/nonexistent/burst"}},
        {{"folder without description", 2, "has no burst.txt"}, {emptyKernels.string()}},
        {{"malformed description", 2, "malformed burst description: "}, {malformed.string(), "--out", out}},
        {{"frame file of the wrong size", 2, "frame 2: "}, {shortFrame.string(), "--out", out}},
        {{"missing frame file", 2, "frame 3: cannot open"}, {noFrame.string(), "--out", out}},
        {{"missing tuning folder", 2, "no tuning folder at /nonexistent/tuning"},
         {b, "--out", out, "--tuning", "/nonexistent/tuning"}},
        {{"missing kernel folder", 2, "no kernel folder at /nonexistent/kernels"},
         {b, "--out", out, "--kernels", "/nonexistent/kernels"}},
        {{"kernel folder without the kernels", 2, "has no orvane.cl"},
         {b, "--out", out, "--kernels", emptyKernels.string()}},
        {{"unreadable property file", 2, "cannot read the property file"},
         {b, "--out", out, "--prop-file", "/nonexistent/props"}},
        {{"property value too long", 2, "refuses the value"},
         {b, "--out", out, "--prop", "vendor.orvane.bypassAlgo=" + std::string(100, '1')}},
        {{"library that cannot be loaded", 3, "cannot load /nonexistent/libswOrvane.so"},
         {b, "--out", out, "--library", "/nonexistent/libswOrvane.so"}},
    };
    for (const auto& c : cases) {
        const ToolRun run = Run(c.args);
        EXPECT_EQ(run.exitCode, c.expect.exitCode) << c.expect.name << "\n" << run.err;
        // The prefix is checked along with the message, so a matching text from the shell or the
        // library without the tool's own name does not count.
        EXPECT_TRUE(Contains(run.err, "orvane-hdr: ") && Contains(run.err, c.expect.message))
            << c.expect.name << "\n" << run.err;
        // Without --json, progress goes to standard output, so the absence of "frame 1/" there
        // shows that the error was found before the first frame was reported.
        EXPECT_FALSE(Contains(run.out, "frame 1/")) << c.expect.name << ": no request may start";
    }
    // The malformed description names its file and line; the short frame its sizes.
    EXPECT_TRUE(Contains(Run({malformed.string(), "--out", out}).err, "burst.txt:"));
    EXPECT_TRUE(Contains(Run({shortFrame.string(), "--out", out}).err, "bytes, the description asks for"));
}

}  // namespace
