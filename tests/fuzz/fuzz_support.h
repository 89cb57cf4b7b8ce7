#pragma once
// Shared by the fuzz targets: a private folder for the files an input is
// written to, and the sanitizer setting that lets huge requests fail the way
// they fail in a real run (the allocation reports failure and the program
// says "out of memory") instead of stopping the fuzzer.

#include <unistd.h>

#include <cstdio>
#include <string>

extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace quorvex_fuzz {

inline const std::string& work_dir()
{
    static const std::string dir = [] {
        std::string path = "/tmp/quorvex-fuzz-" + std::to_string(getpid());
        std::string command = "mkdir -p " + path;
        if (std::system(command.c_str()) != 0) std::perror("mkdir");
        return path;
    }();
    return dir;
}

inline void write_bytes(const std::string& path, const unsigned char* data, std::size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace quorvex_fuzz
