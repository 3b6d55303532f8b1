// Windows side of the settings files: text-mode line ends, the owner-only DACL of the server
// settings, and what the reader reads.
#include "platform/files.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <vector>

#include "app/settings.h"
#include "tests/temp_home.h"

namespace {

// An archive's directory must name one place, whatever the current directory.
TEST(Paths, AbsoluteIsThePlatformsOwnRule) {
  const struct {
    const char* path;
    bool absolute;
  } cases[] = {
      {"C:\\archive", true},        {"c:/archive", true},   {"Z:\\tmp\\a", true},
      {"\\\\server\\share", true}, {"//server/share", true}, {"C:archive", false},
      {"\\archive", false},        {"/srv/archive", false}, {"archive", false},
      {"", false},                  {"\\\\\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::is_absolute_path(c.path), c.absolute) << c.path;
}

TEST(SettingsFilesOnWindows, LineEndsAreCrLf) {
  TempHome home;
  write_presets(home.dir(), {{594, "a"}}, {{80.7, "b"}});
  EXPECT_EQ(home.read_bytes("presets"), "AM\t594\ta\r\nFM\t80.70\tb\r\n");
  write_device_settings(home.dir(), 0, "\\\\.\\COM1");
  EXPECT_EQ(home.read_bytes("device"), "0\t\\\\.\\COM1\r\n");
}

TEST(ReadRegularFile, ReadsADiskFileAsATextStreamAndAtMostTheLimit) {
  TempHome home;
  home.write("text", "line one\r\nline two\r\nlone\rCR\r\n");
  home.write("ctrl-z", "before\x1a" "after");
  home.write("empty", "");
  CreateDirectoryA(home.settings_file("dir").c_str(), nullptr);
  const struct {
    const char* name;
    std::size_t limit;
    std::optional<std::string> text;
  } cases[] = {
      {"text", 100, "line one\nline two\nlone\rCR\n"},
      {"text", 9, "line one\n"},  // the limit counts what is given
      {"ctrl-z", 100, "before"},
      {"empty", 100, ""},
      {"missing", 100, std::nullopt},
      {"dir", 100, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::read_regular_file(home.settings_file(c.name), c.limit), c.text)
        << c.name << " " << c.limit;
}

// Reading a pipe or a device could wait for ever; they are not read at all. The pipe's
// server end never writes: a reader that read it would not return.
TEST(ReadRegularFile, DoesNotReadAPipeOrADevice) {
  const std::string pipe_name =
      "\\\\.\\pipe\\velvaronix-test-" + std::to_string(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::read_regular_file(pipe_name, 100), std::nullopt);
  CloseHandle(pipe);
  EXPECT_EQ(platform::read_regular_file("\\\\.\\NUL", 100), std::nullopt);
  EXPECT_EQ(platform::read_regular_file("NUL", 100), std::nullopt);
}

std::vector<unsigned char> current_user_sid() {
  HANDLE token = nullptr;
  std::vector<unsigned char> sid;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    sid.assign(static_cast<unsigned char*>(user),
               static_cast<unsigned char*>(user) + GetLengthSid(user));
  }
  CloseHandle(token);
  return sid;
}

// Every entry of the file's DACL that grants access is for the running account or for Local
// System, which the service runs as (wine also adds one to the DACL it reports for every
// file), and the running account has one.
void expect_owner_only(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                  &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  std::vector<unsigned char> user = current_user_sid();
  ASSERT_FALSE(user.empty());
  PSID local_system = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-18", &local_system));
  bool user_allowed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &allowed->SidStart;
    if (EqualSid(sid, user.data())) {
      user_allowed = true;
      continue;
    }
    char* text = nullptr;
    ConvertSidToStringSidA(sid, &text);
    EXPECT_TRUE(EqualSid(sid, local_system)) << "access granted to " << (text ? text : "?");
    if (text) LocalFree(text);
  }
  EXPECT_TRUE(user_allowed) << path;
  LocalFree(local_system);
  LocalFree(descriptor);
}

TEST(SettingsFilesOnWindows, ServerSettingsGrantAccessToTheRunningAccountOnly) {
  TempHome home;
  home.write("scserver", "old\t1\told");
  write_server_settings(home.dir(), "host", 8000, "secret");
  EXPECT_EQ(home.read("scserver"), "host\t8000\tsecret");
  expect_owner_only(home.settings_file("scserver"));
}

// The destinations file holds passwords too: written owner-only, and a file written by hand
// is made so when it is read, its text kept.
TEST(SettingsFilesOnWindows, TheOutputsGrantAccessToTheRunningAccountOnly) {
  TempHome home;
  OutputSettings output;
  output.address = "h";
  output.port = 8000;
  output.password = "pw:#2";
  write_outputs(home.dir(), {output});
  EXPECT_EQ(home.read("outputs"), "shoutcast1\th\t8000\tpw:#2\n");
  expect_owner_only(home.settings_file("outputs"));

  std::filesystem::remove(home.settings_file("outputs"));
  home.write("outputs", "shoutcast1\th\t8000\tpw\r\nbad line\r\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_outputs(home.dir()).size(), 1u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(home.read("outputs"), "shoutcast1\th\t8000\tpw\nbad line\n");
  expect_owner_only(home.settings_file("outputs"));
}

}  // namespace
