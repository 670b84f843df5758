// A loadable library without the decryption entry symbol.
extern "C" int QuilletSomethingElse()
{
    return 0;
}
