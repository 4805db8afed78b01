// Files and folders through handles: dispositions, error codes, searches, concurrent writes.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/fifo_wait.h"
#include "support/temp_files.h"
#include "support/wide_text.h"

namespace tovrel::testing {
namespace {

using test_support::Wide;

using test_support::ReturnsWithoutWaitingOn;

// Each test gets a fresh temporary folder from `temp_`. `folder_` holds its native path, which the
// POSIX and stream helpers use with '/'. `wide_folder_` holds the UTF-16 form that the Win32-style
// calls use. Setup, checks and cleanup can therefore work on the same files both through the
// component under test and directly.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp stops the test before its body runs, so no test works in a folder that
    // failed to be created.
    ASSERT_TRUE(temp_.ok());
    folder_ = temp_.path();
    wide_folder_ = Wide(folder_);
  }

  // `name` under the test folder, joined with a backslash as the component joins paths.
  std::u16string In(const std::u16string& name) const { return wide_folder_ + u"\\" + name; }

  // Writes straight through std::ofstream, so the file exists without relying on the code under
  // test. Binary mode keeps bytes such as "\r\n" unchanged. A failed open leaves nothing behind
  // and raises no error here.
  void MakeFile(const std::string& name, const std::string& text) const {
    std::ofstream out(folder_ + "/" + name, std::ios::binary);
    out << text;
  }
  // Reads the whole file through rdbuf. A missing file yields an empty string rather than a
  // failure, so callers check presence separately, as Dispositions does with stat.
  std::string FileText(const std::string& name) const {
    std::ifstream in(folder_ + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Both read and write sharing are granted, so a second handle a test opens on the same file is
  // not refused for sharing. There are no security attributes and no template handle, and the
  // flags default to FILE_ATTRIBUTE_NORMAL.
  static HANDLE Open(const std::u16string& path, DWORD access, DWORD disposition,
                     DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       disposition, flags, nullptr);
  }

  // Declared first, so the folder exists before SetUp copies its path into `folder_` and
  // `wide_folder_`.
  test_support::TempDir temp_{"tovrel-files-"};
  std::string folder_;
  std::u16string wide_folder_;
};

TEST_F(FilesTest, CreateWriteReadAndInspect) {
  // As the trace log creates its files.
  HANDLE file = Open(In(u"Trace.log"), GENERIC_WRITE, CREATE_NEW,
                     FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // A successful CREATE_NEW sets the last error to ERROR_SUCCESS. The success cases of
  // CREATE_ALWAYS and OPEN_ALWAYS in Dispositions instead leave ERROR_ALREADY_EXISTS.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  DWORD written = 0;
  // Nine bytes in all: three leading bytes, the four letters of "line", then CR and LF.
  ASSERT_TRUE(WriteFile(file, "\xEF\xBB\xBFline\r\n", 9, &written, nullptr));
  EXPECT_EQ(written, 9u);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 9);
  BY_HANDLE_FILE_INFORMATION info;
  // The same size is checked a second time, split into 32-bit halves: 9 fits in the low word and
  // the high word is 0.
  ASSERT_TRUE(GetFileInformationByHandle(file, &info));
  EXPECT_EQ(info.nFileSizeLow, 9u);
  EXPECT_EQ(info.nFileSizeHigh, 0u);
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // Joins the two 32-bit halves of a FILETIME into one 64-bit tick count, so that times compare as
  // plain numbers.
  auto ticks = [](const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  EXPECT_LE(ticks(info.ftLastWriteTime), ticks(now));
  // FILETIME counts 100-nanosecond units, so 600000000 ticks is 60 seconds.
  EXPECT_GT(ticks(info.ftLastWriteTime), ticks(now) - 600000000ull);  // within a minute
  char buffer[4];
  // Starts at 7 so the check below shows that a refused read resets the count to 0.
  DWORD read = 7;
  // The handle was opened with GENERIC_WRITE only, so reading is refused with ERROR_ACCESS_DENIED
  // rather than returning data.
  EXPECT_FALSE(ReadFile(file, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(read, 0u);
  ASSERT_TRUE(CloseHandle(file));
  // Closing an already closed handle fails with ERROR_INVALID_HANDLE instead of acting on some
  // other object.
  EXPECT_FALSE(CloseHandle(file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  EXPECT_EQ(Open(In(u"Trace.log"), GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

  file = Open(In(u"Trace.log"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char text[32];
  ASSERT_TRUE(ReadFile(file, text, sizeof(text), &read, nullptr));
  EXPECT_EQ(std::string(text, read), "\xEF\xBB\xBFline\r\n");
  // A read at the end of the file succeeds and reports 0 bytes; end of file is not an error.
  ASSERT_TRUE(ReadFile(file, text, sizeof(text), &read, nullptr));
  EXPECT_EQ(read, 0u);  // the end
  // The OVERLAPPED offset reads from byte 3 whatever the current position is (here it is at the
  // end), which skips the three leading bytes.
  OVERLAPPED at{};
  at.Offset = 3;
  ASSERT_TRUE(ReadFile(file, text, 4, &read, &at));
  EXPECT_EQ(std::string(text, read), "line");
  EXPECT_FALSE(WriteFile(file, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  LARGE_INTEGER distance;
  distance.QuadPart = -2;
  LARGE_INTEGER position;
  // The move is measured from the end: 9 - 2 = 7. This holds wherever the earlier reads left the
  // position, and it leaves just CR LF to read.
  ASSERT_TRUE(SetFilePointerEx(file, distance, &position, FILE_END));
  EXPECT_EQ(position.QuadPart, 7);
  ASSERT_TRUE(ReadFile(file, text, sizeof(text), &read, nullptr));
  EXPECT_EQ(std::string(text, read), "\r\n");
  EXPECT_TRUE(CloseHandle(file));
}

// Runs every creation disposition against an existing and a missing file. Each row checks whether
// a handle comes back, the last error, and what the file holds afterwards.
TEST_F(FilesTest, Dispositions) {
  struct Row {
    bool exists;
    DWORD access;
    DWORD disposition;
    bool opens;
    DWORD last_error;
    const char* content_after;  // null: no file afterwards
  };
  // Some rows succeed with ERROR_ALREADY_EXISTS: CREATE_ALWAYS empties the old file, while
  // OPEN_ALWAYS keeps "old". TRUNCATE_EXISTING without write access is refused as an invalid
  // parameter and leaves the file intact, and so is the unknown disposition 9.
  const Row rows[] = {
      {false, GENERIC_WRITE, CREATE_NEW, true, ERROR_SUCCESS, ""},
      {true, GENERIC_WRITE, CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
      {false, GENERIC_WRITE, CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
      {true, GENERIC_WRITE, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {false, GENERIC_READ, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {true, GENERIC_READ, OPEN_EXISTING, true, ERROR_SUCCESS, "old"},
      {false, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
      {true, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
      {true, GENERIC_WRITE, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
      {false, GENERIC_WRITE, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {true, GENERIC_READ, TRUNCATE_EXISTING, false, ERROR_INVALID_PARAMETER, "old"},
      {true, GENERIC_READ, 9, false, ERROR_INVALID_PARAMETER, "old"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(index);
    // Each row gets its own name (f0, f1, ...), so a file one row leaves behind cannot change what
    // a later row sees.
    std::string name = "f" + std::to_string(index++);
    if (row.exists) MakeFile(name, "old");
    HANDLE file = Open(In(Wide(name)), row.access, row.disposition);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, row.opens);
    // The last error is checked even when the open succeeds, because the ALREADY_EXISTS rows
    // report their code on success.
    EXPECT_EQ(GetLastError(), row.last_error);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    struct stat st;
    // Presence is checked with stat on the native path, independently of the layer. A null
    // `content_after` means no file may exist, as after a failed OPEN_EXISTING on a missing file.
    bool present = stat((folder_ + "/" + name).c_str(), &st) == 0;
    EXPECT_EQ(present, row.content_after != nullptr);
    if (present && row.content_after != nullptr) {
      EXPECT_EQ(FileText(name), row.content_after);
    }
  }
}

TEST_F(FilesTest, ErrorsMapToThePlatformCodes) {
  MakeFile("file.txt", "x");
  // A real folder, so the rows below can try to open a folder as if it were a file.
  ASSERT_EQ(mkdir((folder_ + "/folder").c_str(), 0755), 0);
  struct Row {
    std::u16string path;
    DWORD access;
    DWORD disposition;
    DWORD flags;
    DWORD error;
  };
  // A missing last component gives ERROR_FILE_NOT_FOUND and a missing parent gives
  // ERROR_PATH_NOT_FOUND, with either separator. A path that continues under a regular file also
  // counts as a missing path. A folder opened for its contents is refused even with
  // FILE_FLAG_BACKUP_SEMANTICS when write access is asked for. A 300-character name gives
  // ERROR_FILENAME_EXCED_RANGE.
  const Row rows[] = {
      {In(u"missing.txt"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
      {In(u"no\\such\\folder.txt"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
      {In(u"no/such/folder.txt"), GENERIC_WRITE, CREATE_NEW, 0, ERROR_PATH_NOT_FOUND},
      {In(u"file.txt\\below"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
      {In(u"folder"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
      {In(u"folder"), GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
       ERROR_ACCESS_DENIED},
      {In(u"folder"), GENERIC_WRITE, CREATE_ALWAYS, 0, ERROR_ACCESS_DENIED},
      {u"", GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
      {In(std::u16string(300, u'n')), GENERIC_WRITE, CREATE_NEW, 0, ERROR_FILENAME_EXCED_RANGE},
      // Nothing can be created under /sys, not even by root.
      {u"/sys/tovrel-test.txt", GENERIC_WRITE, CREATE_NEW, 0, ERROR_ACCESS_DENIED},
  };
  for (const Row& row : rows) {
    // Narrows each UTF-16 unit to one char. This is only the trace label, and it reads correctly
    // for these ASCII paths.
    SCOPED_TRACE(std::string(row.path.begin(), row.path.end()));
    // Clears the code first, so an error left by an earlier row cannot satisfy this row's check.
    SetLastError(0);
    EXPECT_EQ(Open(row.path, row.access, row.disposition, row.flags), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), row.error);
  }
  // A null path pointer gives ERROR_INVALID_PARAMETER, while an empty string gives
  // ERROR_PATH_NOT_FOUND in the table above.
  EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  char byte;
  DWORD count = 0;
  // A made-up handle value, INVALID_HANDLE_VALUE and null are each refused with
  // ERROR_INVALID_HANDLE by read, write and size alike.
  EXPECT_FALSE(ReadFile(reinterpret_cast<HANDLE>(0x10), &byte, 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, &byte, 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  LARGE_INTEGER size;
  EXPECT_FALSE(GetFileSizeEx(nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Opening a FIFO waits for its other end, so a path naming one would hold the caller for good:
// the open never waits, and only regular files (and folders, as above) are opened for their
// contents. The rest is refused as a folder opened as a file is. A handle for attributes only
// reads nothing and stays possible.
TEST_F(FilesTest, ThingsThatAreNotFilesAreRefusedWithoutWaiting) {
  std::string fifo = folder_ + "/fifo";
  // A FIFO that no process has open for the other end, so any open that waited for a peer would
  // never return.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    const char* path;
    DWORD access;
    DWORD disposition;
  } const rows[] = {
      {fifo.c_str(), GENERIC_READ, OPEN_EXISTING},
      {fifo.c_str(), GENERIC_WRITE, OPEN_EXISTING},
      {fifo.c_str(), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS},
      {fifo.c_str(), GENERIC_WRITE, CREATE_ALWAYS},
      {"/dev/null", GENERIC_READ, OPEN_EXISTING},
      {"/dev/zero", GENERIC_READ, OPEN_EXISTING},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + std::to_string(row.access) + " " +
                 std::to_string(row.disposition));
    HANDLE handle = nullptr;
    DWORD error = 0;
    // The open runs inside ReturnsWithoutWaitingOn, which must report true. The last error is
    // captured right after the open, before anything else can change it.
    EXPECT_TRUE(ReturnsWithoutWaitingOn(fifo, [&] {
      handle = Open(Wide(row.path), row.access, row.disposition);
      error = GetLastError();
    }));
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Closes only when a row was wrongly opened, so a failing expectation does not also leak a
    // handle.
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }

  // Asking for FILE_READ_ATTRIBUTES alone reads no data, so the FIFO may be opened this way.
  HANDLE attributes = Open(Wide(fifo), FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  EXPECT_NE(attributes, INVALID_HANDLE_VALUE);
  if (attributes != INVALID_HANDLE_VALUE) {
    EXPECT_TRUE(CloseHandle(attributes));
  }

  // A regular file opened without waiting still reads as before.
  MakeFile("plain.txt", "plain");
  HANDLE file = Open(In(u"plain.txt"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Zeroed and 8 bytes long; the read fills only 5 of them.
  char text[8] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(file, text, sizeof(text), &read, nullptr));
  EXPECT_EQ(std::string(text, read), "plain");
  EXPECT_TRUE(CloseHandle(file));
}

// The C run time's open for key files keeps the same rules.
TEST_F(FilesTest, OpenFileForReadingTakesRegularFilesOnlyWithoutWaiting) {
  std::string fifo = folder_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  MakeFile("key.p12", "bytes");
  // The regular file opens as a stdio stream; asking for 8 bytes returns the 5 that exist.
  FILE* file = OpenFileForReadingA((folder_ + "/key.p12").c_str());
  ASSERT_NE(file, nullptr);
  char text[8] = {};
  EXPECT_EQ(fread(text, 1, sizeof(text), file), 5u);
  EXPECT_EQ(std::string(text, 5), "bytes");
  fclose(file);

  struct Row {
    std::string path;
    DWORD error;
  } const rows[] = {
      {fifo, ERROR_ACCESS_DENIED},
      {"/dev/null", ERROR_ACCESS_DENIED},
      {folder_, ERROR_ACCESS_DENIED},
      {folder_ + "/missing.p12", ERROR_FILE_NOT_FOUND},
      {folder_ + "/missing/key.p12", ERROR_PATH_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // Starts out non-null, so the null result checked below must come from the call itself.
    FILE* opened = reinterpret_cast<FILE*>(0x10);
    DWORD error = 0;
    EXPECT_TRUE(ReturnsWithoutWaitingOn(fifo, [&] {
      opened = OpenFileForReadingA(row.path.c_str());
      error = GetLastError();
    }));
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(error, row.error);
    if (opened != nullptr) fclose(opened);
  }
  // A null path returns no stream and sets ERROR_INVALID_PARAMETER.
  EXPECT_EQ(OpenFileForReadingA(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The trace log's test for an existing folder, and folders made part by part.
TEST_F(FilesTest, FoldersOpenWithBackupSemanticsAndAreCreated) {
  // Three folder levels, joined with backslashes; none of them exists yet.
  std::u16string tracing = In(u"Corvane\\Tessel\\Tracing");
  // FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened at all. The access asked for reads
  // no contents, only attributes.
  HANDLE folder = Open(tracing, SYNCHRONIZE | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_NO_RECALL);
  EXPECT_EQ(folder, INVALID_HANDLE_VALUE);
  // The missing parents make this ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // CreateDirectoryW does not make missing parents, so the levels are created one at a time,
  // outermost first.
  EXPECT_FALSE(CreateDirectoryW(tracing.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(CreateDirectoryW(In(u"Corvane").c_str(), nullptr));
  EXPECT_TRUE(CreateDirectoryW(In(u"Corvane\\Tessel").c_str(), nullptr));
  EXPECT_TRUE(CreateDirectoryW(tracing.c_str(), nullptr));
  // A second creation fails with ERROR_ALREADY_EXISTS. The same code comes back when a regular
  // file already has the name.
  EXPECT_FALSE(CreateDirectoryW(tracing.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  MakeFile("plain", "");
  EXPECT_FALSE(CreateDirectoryW(In(u"plain").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  folder = Open(tracing, SYNCHRONIZE | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_NO_RECALL);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(folder, &info));
  // A folder reports FILE_ATTRIBUTE_DIRECTORY and no other attribute bits.
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(CloseHandle(folder));

  // A file created through the mixed spelling lands in the folder.
  HANDLE file = Open(tracing + u"/x.log", GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  struct stat st;
  EXPECT_EQ(stat((folder_ + "/Corvane/Tessel/Tracing/x.log").c_str(), &st), 0);

  // DeleteFileW refuses a folder with ERROR_ACCESS_DENIED, and RemoveDirectoryW refuses a
  // non-empty one. The file therefore has to go first, after which the folder can be removed.
  EXPECT_FALSE(DeleteFileW(tracing.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(RemoveDirectoryW(tracing.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_TRUE(DeleteFileW((tracing + u"\\x.log").c_str()));
  // A second delete finds nothing (ERROR_FILE_NOT_FOUND). A delete under a missing folder gives
  // ERROR_PATH_NOT_FOUND instead.
  EXPECT_FALSE(DeleteFileW((tracing + u"\\x.log").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFileW(In(u"nowhere\\x.log").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(RemoveDirectoryW(tracing.c_str()));

  EXPECT_EQ(GetFileAttributesW(In(u"Corvane").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(In(u"plain").c_str()), FILE_ATTRIBUTE_NORMAL);
  MakeFile(".hidden", "");
  // A name starting with a dot is reported as FILE_ATTRIBUTE_HIDDEN.
  EXPECT_EQ(GetFileAttributesW(In(u".hidden").c_str()), FILE_ATTRIBUTE_HIDDEN);
  // A missing path returns INVALID_FILE_ATTRIBUTES and sets ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetFileAttributesW(In(u"gone").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, AppendOnlyAccessWritesAtTheEnd) {
  MakeFile("log", "first\n");
  // With FILE_APPEND_DATA only, each write goes to the current end, even though a new handle's
  // position starts at 0.
  HANDLE file = Open(In(u"log"), FILE_APPEND_DATA, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "second\n", 7, &written, nullptr));
  CloseHandle(file);
  EXPECT_EQ(FileText("log"), "first\nsecond\n");
  // GENERIC_WRITE writes at the position, which starts at the beginning.
  file = Open(In(u"log"), GENERIC_WRITE, OPEN_EXISTING);
  // OPEN_EXISTING does not truncate, so the five bytes overwrite "first" in place and the rest
  // stays.
  ASSERT_TRUE(WriteFile(file, "FIRST", 5, &written, nullptr));
  CloseHandle(file);
  EXPECT_EQ(FileText("log"), "FIRST\nsecond\n");
}

// Lines written by many threads through one handle come out whole.
TEST_F(FilesTest, ConcurrentWritesStayWhole) {
  HANDLE file = Open(In(u"shared.log"), GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // 4 threads × 200 lines gives the 800 lines counted at the end.
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Every thread copies the same handle and writes through it with no lock of its own, so whole
    // lines depend on each WriteFile being applied in one piece.
    threads.emplace_back([file, t] {
      // 7 characters of "thread ", one digit, a space and 100 copies of a letter unique to the
      // thread: 109 characters plus the newline.
      std::string line = "thread " + std::to_string(t) + " " + std::string(100, 'a' + t) + "\n";
      for (int i = 0; i < kLines; ++i) {
        DWORD written = 0;
        // Results are not checked in the threads; a lost or torn write shows up in the count or
        // content check below.
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  CloseHandle(file);
  std::istringstream text(FileText("shared.log"));
  std::string line;
  int count = 0;
  while (std::getline(text, line)) {
    // Any line interleaved with another's bytes has the wrong length, so ASSERT stops at the first
    // such line.
    ASSERT_EQ(line.size(), 109u);
    // "thread " is 7 characters long, so index 7 holds the thread's digit. This works only while
    // there are fewer than 10 threads.
    int t = line[7] - '0';
    EXPECT_EQ(line, "thread " + std::to_string(t) + " " + std::string(100, 'a' + t));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// ---- Searches ---------------------------------------------------------------------------

TEST_F(FilesTest, SearchMatchesPatternsWithoutRegardToCase) {
  // Two names matching the pattern in different case, one whose date fields are too short, a .txt,
  // a plain file, and then a folder and a symlink that also match.
  MakeFile("Trace-2024-01-09-23-59-59-p12.log", "");
  MakeFile("trace-2024-01-10-00-00-00-p12.LOG", "");  // spelled in lower case
  MakeFile("Trace-2024-1-10.log", "");
  MakeFile("Trace-2024-01-10-00-00-00-p1.txt", "");
  MakeFile("notes", "");
  ASSERT_EQ(mkdir((folder_ + "/Trace-2024-01-11-00-00-00-dir.log").c_str(), 0755), 0);
  ASSERT_EQ(symlink("notes", (folder_ + "/Trace-2024-01-12-00-00-00-link.log").c_str()), 0);

  // Collects each name and its attributes. It returns the error of a failed FindFirstFileW, or the
  // code left when FindNextFileW stops, which is ERROR_NO_MORE_FILES after a complete search.
  auto search = [&](const std::u16string& pattern, std::vector<std::u16string>* names,
                    std::vector<DWORD>* attributes) -> DWORD {
    names->clear();
    attributes->clear();
    WIN32_FIND_DATAW data;
    HANDLE handle = FindFirstFileW(pattern.c_str(), &data);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    do {
      names->emplace_back(data.cFileName);
      attributes->push_back(data.dwFileAttributes);
    } while (FindNextFileW(handle, &data));
    // Read straight after the loop, before the close calls below overwrite the last error.
    DWORD end = GetLastError();
    EXPECT_FALSE(CloseHandle(handle));  // searches close with FindClose only
    EXPECT_TRUE(FindClose(handle));
    // A search handle closes once; FindClose on it a second time fails.
    EXPECT_FALSE(FindClose(handle));
    return end;
  };
  std::vector<std::u16string> names;
  std::vector<DWORD> attributes;
  // The trace log's retention pattern.
  EXPECT_EQ(search(In(u"Trace-??\?\?-?\?-?\?-*.log"), &names, &attributes), ERROR_NO_MORE_FILES);
  EXPECT_EQ(names,
            (std::vector<std::u16string>{
                u"Trace-2024-01-09-23-59-59-p12.log", u"trace-2024-01-10-00-00-00-p12.LOG",
                u"Trace-2024-01-11-00-00-00-dir.log", u"Trace-2024-01-12-00-00-00-link.log"}));
  // The symlink is reported as a reparse point, not with the attributes of "notes" that it points
  // to.
  EXPECT_EQ(attributes,
            (std::vector<DWORD>{FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL,
                                FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_REPARSE_POINT}));

  EXPECT_EQ(search(In(u"NOTES"), &names, &attributes), ERROR_NO_MORE_FILES);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"notes"}));
  // "notes" has no dot, yet ".*" still matches it, as an empty extension.
  EXPECT_EQ(search(In(u"notes.*"), &names, &attributes), ERROR_NO_MORE_FILES);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"notes"}));
  EXPECT_EQ(search(In(u"*.*"), &names, &attributes), ERROR_NO_MORE_FILES);
  // Seven entries were created here; with "." and ".." that makes 9.
  EXPECT_EQ(names.size(), 9u);  // everything, "." and ".." included
  EXPECT_NE(std::find(names.begin(), names.end(), u".."), names.end());
  EXPECT_EQ(search(In(u"*.TXT"), &names, &attributes), ERROR_NO_MORE_FILES);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Trace-2024-01-10-00-00-00-p1.txt"}));

  // No match in an existing folder gives ERROR_FILE_NOT_FOUND. A missing folder, or a file used as
  // a folder, gives ERROR_PATH_NOT_FOUND. A wildcard anywhere but the last component gives
  // ERROR_INVALID_NAME.
  EXPECT_EQ(search(In(u"*.xyz"), &names, &attributes), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(search(In(u"missing\\*.log"), &names, &attributes), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(search(In(u"notes\\*.log"), &names, &attributes), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(search(In(u"Tr*\\*.log"), &names, &attributes), ERROR_INVALID_NAME);
}

// A native name that is not UTF-8 comes out of a search in a form that opens it again.
TEST_F(FilesTest, NamesThatAreNotUtf8RoundTrip) {
  MakeFile("bad-\xFF\xFE.log", "content");
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(In(u"bad-*").c_str(), &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  FindClose(search);
  // The UTF-16 name taken from the search is joined to the folder and opened. The open must map it
  // back to the same native bytes for the read to find "content".
  HANDLE file = Open(In(data.cFileName), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char text[16];
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(file, text, sizeof(text), &read, nullptr));
  EXPECT_EQ(std::string(text, read), "content");
  CloseHandle(file);
}

// A process may start with a standard stream closed (`command >&-`). The files the layer opens
// must not take that number: what the process prints would land in them. Descriptor 0 is
// freed while each kind of open runs (the kernel hands out the lowest free number), and
// what was opened must still work.
TEST_F(FilesTest, OpenedFilesNeverTakeAStandardStreamsNumber) {
  MakeFile("data.txt", "bytes");
  const std::string data = folder_ + "/data.txt";
  struct Row {
    const char* what;
    // Opens something, checks it works, and returns whether it worked; it is closed after
    // descriptor 0 has been looked at, by `close`.
    std::function<bool()> open;
    std::function<void()> close;
  };
  // Shared by every row and captured by reference, so each row's close acts on whatever its open
  // stored.
  HANDLE handle = INVALID_HANDLE_VALUE;
  FILE* stream = nullptr;
  WIN32_FIND_DATAW found{};
  const Row rows[] = {
      {"CreateFileW for writing",
       [&] {
         handle = Open(In(u"new.txt"), GENERIC_WRITE, CREATE_ALWAYS);
         DWORD written = 0;
         return handle != INVALID_HANDLE_VALUE && WriteFile(handle, "abc", 3, &written, nullptr) &&
                written == 3;
       },
       [&] { CloseHandle(handle); }},
      {"CreateFileW for reading",
       [&] {
         handle = Open(In(u"data.txt"), GENERIC_READ, OPEN_EXISTING);
         char text[8] = {};
         DWORD read = 0;
         return handle != INVALID_HANDLE_VALUE && ReadFile(handle, text, 8, &read, nullptr) &&
                read == 5;
       },
       [&] { CloseHandle(handle); }},
      {"FindFirstFileW",
       [&] {
         handle = FindFirstFileW(In(u"*.txt").c_str(), &found);
         return handle != INVALID_HANDLE_VALUE;
       },
       [&] { FindClose(handle); }},
      {"OpenFileForReadingA",
       [&] {
         stream = OpenFileForReadingA(data.c_str());
         char text[8] = {};
         return stream != nullptr && fread(text, 1, sizeof(text), stream) == 5;
       },
       [&] { fclose(stream); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Copies stdin to the lowest free descriptor at or above 10, to be restored later.
    // Close-on-exec keeps the copy out of child processes.
    int saved = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved, 0);
    // With 0 closed, 0 is the lowest free number, so any open that does not steer clear of it
    // would receive 0.
    close(STDIN_FILENO);
    bool worked = row.open();
    // F_GETFD succeeds on 0 only if the row's open left something there.
    bool took_zero = fcntl(STDIN_FILENO, F_GETFD) >= 0;
    // The row closes its own object before 0 is restored, and dup2 then puts stdin back whatever
    // took that number.
    row.close();
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_TRUE(worked);
    EXPECT_FALSE(took_zero);
  }
}

}  // namespace
}  // namespace tovrel::testing
