// Runs the fuzz target over every file of its corpus, so the corpus is a
// regression test in every build, with or without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    DIR* d = opendir(argv[1]);
    if (d == nullptr) return 2;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = std::string(argv[1]) + "/" + e->d_name;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return 2;
        std::vector<uint8_t> buf;
        int c;
        while ((c = std::fgetc(f)) != EOF) buf.push_back(uint8_t(c));
        std::fclose(f);
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
        ++n;
    }
    closedir(d);
    std::printf("%d corpus files replayed\n", n);
    return n > 0 ? 0 : 1;
}
