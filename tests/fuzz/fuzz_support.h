#pragma once
// Shared by the fuzz targets: a private folder for the files an input is
// written to, and the sanitizer setting that lets huge requests fail the way
// they fail in a real run (the allocation reports failure and the program
// says "out of memory") instead of stopping the fuzzer.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace quorvex_fuzz {

// A folder only this process uses, made by mkdtemp in the temporary
// directory and removed with its contents when the process exits through
// exit() or a return from main, as libFuzzer does at the end of its run. A
// crash or a time-out ends the process with _Exit, which skips the removal,
// so the folder of such a run stays behind.
class WorkDir {
public:
    WorkDir()
    {
        const std::string pattern = (std::filesystem::temp_directory_path() / "quorvex-fuzz-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = buffer.data();
    }
    ~WorkDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The process's folder, made on the first call.
inline const std::string& work_dir()
{
    static const WorkDir dir;
    return dir.path();
}

inline void write_bytes(const std::string& path, const unsigned char* data, std::size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace quorvex_fuzz
