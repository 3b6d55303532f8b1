// A temporary station home for unit tests: a fresh directory, with or without its
// "settings" directory, removed with everything in it when the object goes.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

class TempHome {
 public:
  explicit TempHome(bool with_settings = true) {
    std::random_device random;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    root_ = std::filesystem::temp_directory_path() /
            ("velvaronix-test-" + std::to_string(stamp) + "-" + std::to_string(random()));
    std::filesystem::create_directories(with_settings ? root_ / "settings" : root_);
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::string dir() const { return root_.string(); }
  std::string settings_file(const std::string& name) const {
    return (root_ / "settings" / name).string();
  }

  // Writes a settings file byte for byte.
  void write(const std::string& name, const std::string& bytes) const {
    std::FILE* file = std::fopen(settings_file(name).c_str(), "wb");
    if (!file) return;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  // A settings file's text as a text-mode stream reads it (CR LF comes back as "\n" on
  // Windows); "<missing>" when it cannot be opened.
  std::string read(const std::string& name) const { return read_file(name, "r"); }
  // A settings file's exact bytes.
  std::string read_bytes(const std::string& name) const { return read_file(name, "rb"); }
  bool exists(const std::string& name) const {
    return std::filesystem::exists(root_ / "settings" / name);
  }

 private:
  std::string read_file(const std::string& name, const char* mode) const {
    std::FILE* file = std::fopen(settings_file(name).c_str(), mode);
    if (!file) return "<missing>";
    std::string text;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text;
  }

  std::filesystem::path root_;
};
