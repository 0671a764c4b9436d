#pragma once
// Small fixtures shared by the unit tests.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

// A fresh folder, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kiln-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullptr, unsets) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Sets the global locale, the C library's too, for the scope; "C" after it.
// The dev build generates de_DE.UTF-8 and tr_TR.UTF-8 for the unit tests
// (LOCPATH); set() is false where the locale is not there.
class GlobalLocale {
public:
    explicit GlobalLocale(const char* name) {
        try {
            std::locale::global(std::locale(name));
            set_ = true;
        } catch (const std::runtime_error&) {
        }
    }
    ~GlobalLocale() { std::locale::global(std::locale::classic()); }
    GlobalLocale(const GlobalLocale&) = delete;
    GlobalLocale& operator=(const GlobalLocale&) = delete;
    bool set() const { return set_; }

private:
    bool set_ = false;
};

}  // namespace test_support
