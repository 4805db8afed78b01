/*
 * Exercises QuarryConfig's readers of per-user registry settings: the seven WinHTTP timeout
 * outputs, the HTTP throttling switch and the connection reuse switch. Each test writes values
 * under kOtherKey in HKEY_CURRENT_USER through the helpers below, then calls a QuarryConfig getter
 * and compares its outputs with the defaults or with the scaled registry values. Timeouts are
 * loaded once and kept, so the fixture deletes the key and calls ResetForTesting around every
 * test, and the table-driven tests repeat both steps for each case. The throttling switch is read
 * on every call but keeps a zero once seen, while connection reuse goes back to its default once
 * the value is gone.
 */
#include "http/quarry_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/trace_log_capture.h"

namespace {

constexpr WCHAR kOtherKey[] = u"Software\\Corvane\\Tessel\\Other";

// Creates the key when it is absent, so this can be a test's first write. An ASSERT failure here
// returns only from this helper, and the calling test goes on.
void SetValue(const WCHAR* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kOtherKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void SetDword(const WCHAR* name, DWORD value) { SetValue(name, REG_DWORD, &value, sizeof(value)); }

// Opens rather than creates the key, so an earlier SetValue must have made it. Deleting a value
// that is not there fails the EXPECT.
void DeleteValue(const WCHAR* name) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kOtherKey, 0, KEY_WRITE | KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, name), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Each output starts at a value that differs from both its default and zero (-1, or 1 for the
// size), so a test can see which outputs the getter wrote or zeroed.
struct Timeouts {
  int32_t resolve = -1, connect = -1, send = -1, small_send = -1;
  uint32_t small_size = 1;
  int32_t receive = -1, receive_headers = -1;

  HRESULT Read() {
    return QuarryConfig::GetWinHttpTimeouts(&resolve, &connect, &send, &small_send, &small_size,
                                            &receive, &receive_headers);
  }
  // Widens the signed timeouts and the unsigned size into one vector in call order, so a whole
  // result compares with kDefaults or with a case's expected list in one check.
  std::vector<int64_t> All() const {
    return {resolve, connect, send, small_send, small_size, receive, receive_headers};
  }
};

// Milliseconds, in All() order; the fifth entry is the small-send size in bytes, not a timeout.
const std::vector<int64_t> kDefaults = {60000, 90000, 900000, 70000, 16384, 900000, 70000};

// No Other key, and no loaded settings, before and after each test.
class QuarryConfigTest : public ::testing::Test {
 protected:
  // The timeouts stay loaded for the process, so without ResetForTesting a value cached by one
  // test would answer the next test's read.
  void SetUp() override {
    (void)RegDeleteTreeW(HKEY_CURRENT_USER, kOtherKey);
    QuarryConfig::ResetForTesting();
  }
  void TearDown() override {
    (void)RegDeleteTreeW(HKEY_CURRENT_USER, kOtherKey);
    QuarryConfig::ResetForTesting();
  }
};

TEST_F(QuarryConfigTest, NoKeyGivesTheDefaultsWithoutATimeoutsLine) {
  TraceLogCapture log;
  Timeouts timeouts;
  ASSERT_EQ(timeouts.Read(), S_OK);
  EXPECT_EQ(timeouts.All(), kDefaults);
  EXPECT_FALSE(log.Contains("Timeouts in ms"));
}

TEST_F(QuarryConfigTest, ValuesFromTheRegistry) {
  // Seconds are scaled by 1000 except SmallSendSizeBytes, which is taken as bytes: 30 connect
  // seconds give 30000, a size of 100 stays 100, and a zero is kept rather than replaced by the
  // default.
  struct Case {
    const char* what;
    std::vector<std::pair<const WCHAR*, DWORD>> values;
    std::vector<int64_t> expected;
  } cases[] = {
      {"connect only",
       {{u"ConnectTimeoutSeconds", 30}},
       {60000, 30000, 900000, 70000, 16384, 900000, 70000}},
      {"the size is not multiplied",
       {{u"SmallSendSizeBytes", 100}},
       {60000, 90000, 900000, 70000, 100, 900000, 70000}},
      {"all seven",
       {{u"ResolveTimeoutSeconds", 1},
        {u"ConnectTimeoutSeconds", 2},
        {u"SendTimeoutSeconds", 3},
        {u"SmallSendTimeoutSeconds", 4},
        {u"SmallSendSizeBytes", 5},
        {u"ReceiveTimeoutSeconds", 6},
        {u"ReceiveHeadersTimeoutSeconds", 7}},
       {1000, 2000, 3000, 4000, 5, 6000, 7000}},
      {"zero is a value",
       {{u"ReceiveHeadersTimeoutSeconds", 0}},
       {60000, 90000, 900000, 70000, 16384, 900000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)RegDeleteTreeW(HKEY_CURRENT_USER, kOtherKey);
    // Reset for each case, since the first successful read would otherwise be reused for every
    // later case.
    QuarryConfig::ResetForTesting();
    for (const auto& [name, value] : c.values) SetDword(name, value);
    Timeouts timeouts;
    ASSERT_EQ(timeouts.Read(), S_OK);
    EXPECT_EQ(timeouts.All(), c.expected);
  }
}

TEST_F(QuarryConfigTest, OneValueTracesAllSixTimeoutsAtTheAlwaysLevel) {
  SetDword(u"ConnectTimeoutSeconds", 30);
  TraceLogCapture log(0);  // level mask 0: only the always-level lines
  Timeouts timeouts;
  ASSERT_EQ(timeouts.Read(), S_OK);
  // Exactly one line is written, carrying the function name and the Sync tag. It lists six values:
  // the small-send size is left out, and the unset timeouts show their defaults.
  std::vector<std::string> lines = log.LinesWith("Timeouts in ms: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" A:Sync "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("QuarryConfig::GetWinHttpTimeouts"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Timeouts in ms: resolve=60000, connect=30000, send=900000, small "
                          "send=70000, receive=900000, receive headers=70000"),
            std::string::npos)
      << lines[0];
}

TEST_F(QuarryConfigTest, BinaryOfFourBytesIsAccepted) {
  const BYTE four[] = {0x0A, 0, 0, 0};
  // A REG_BINARY value of exactly four bytes is read like a REG_DWORD and scaled to milliseconds
  // in the same way; the five-byte case further down is refused.
  SetValue(u"SendTimeoutSeconds", REG_BINARY, four, sizeof(four));
  Timeouts timeouts;
  ASSERT_EQ(timeouts.Read(), S_OK);
  EXPECT_EQ(timeouts.send, 10000);
}

TEST_F(QuarryConfigTest, TimeoutsAreReadOncePerProcess) {
  SetDword(u"ConnectTimeoutSeconds", 30);
  Timeouts first;
  ASSERT_EQ(first.Read(), S_OK);
  // Changes made after a successful read are not seen: the second read returns the first read's
  // values, with connect still 30000 rather than 45000.
  SetDword(u"ConnectTimeoutSeconds", 45);
  SetDword(u"ReceiveTimeoutSeconds", 5);
  Timeouts second;
  ASSERT_EQ(second.Read(), S_OK);
  EXPECT_EQ(second.All(), first.All());
  EXPECT_EQ(second.connect, 30000);
}

TEST_F(QuarryConfigTest, AValueOfAnotherTypeFailsAndIsReadAgainNextTime) {
  struct Case {
    const char* what;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {"text", REG_SZ, {'3', 0, '0', 0, 0, 0}},
      {"binary of five bytes", REG_BINARY, {1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)RegDeleteTreeW(HKEY_CURRENT_USER, kOtherKey);
    QuarryConfig::ResetForTesting();
    SetDword(u"ResolveTimeoutSeconds", 7);  // read before the failing one
    SetValue(u"ConnectTimeoutSeconds", c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
    Timeouts timeouts;
    // A value of the wrong type fails the whole read with an error other than not-found. Every
    // output is then 0, including resolve, which was read before the failing value.
    HRESULT hr = timeouts.Read();
    EXPECT_TRUE(FAILED(hr));
    EXPECT_NE(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(timeouts.All(), std::vector<int64_t>(7, 0));

    // Not loaded: once the value is mended the registry is read again.
    SetDword(u"ConnectTimeoutSeconds", 3);
    // The failed read cached nothing, so this read picks up both values: 7 and 3 seconds give 7000
    // and 3000.
    ASSERT_EQ(timeouts.Read(), S_OK);
    EXPECT_EQ(timeouts.resolve, 7000);
    EXPECT_EQ(timeouts.connect, 3000);
  }
}

TEST_F(QuarryConfigTest, EveryTimeoutOutputIsRequired) {
  int32_t a = 1, b = 1, c = 1, d = 1, f = 1, g = 1;
  uint32_t e = 1;
  // A null for any output is E_INVALIDARG, and the outputs that are not null are still zeroed, as
  // the checks of b and g, then of a and e, show.
  EXPECT_EQ(QuarryConfig::GetWinHttpTimeouts(nullptr, &b, &c, &d, &e, &f, &g), E_INVALIDARG);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(g, 0);
  EXPECT_EQ(QuarryConfig::GetWinHttpTimeouts(&a, &b, &c, &d, nullptr, &f, &g), E_INVALIDARG);
  EXPECT_EQ(QuarryConfig::GetWinHttpTimeouts(&a, &b, &c, &d, &e, &f, nullptr), E_INVALIDARG);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(QuarryConfig::GetHttpThrottlingEnabled(nullptr), E_INVALIDARG);
}

TEST_F(QuarryConfigTest, ThrottlingSwitchIsReadOnEveryCall) {
  bool enabled = false;
  ASSERT_EQ(QuarryConfig::GetHttpThrottlingEnabled(&enabled), S_OK);
  EXPECT_TRUE(enabled);  // on by default

  SetDword(u"HttpThrottlingEnabled", 0);
  ASSERT_EQ(QuarryConfig::GetHttpThrottlingEnabled(&enabled), S_OK);
  EXPECT_FALSE(enabled);

  // Any nonzero DWORD counts as on, so 7 enables throttling just as 1 does.
  SetDword(u"HttpThrottlingEnabled", 7);
  ASSERT_EQ(QuarryConfig::GetHttpThrottlingEnabled(&enabled), S_OK);
  EXPECT_TRUE(enabled);

  // Deleting the value after it was read as 0 keeps throttling off for the process.
  SetDword(u"HttpThrottlingEnabled", 0);
  ASSERT_EQ(QuarryConfig::GetHttpThrottlingEnabled(&enabled), S_OK);
  DeleteValue(u"HttpThrottlingEnabled");
  enabled = true;
  ASSERT_EQ(QuarryConfig::GetHttpThrottlingEnabled(&enabled), S_OK);
  EXPECT_FALSE(enabled);

  const WCHAR text[] = u"1";
  // A text value is refused with ERROR_UNSUPPORTED_TYPE, and the output is set to false rather
  // than left at the caller's true.
  SetValue(u"HttpThrottlingEnabled", REG_SZ, text, sizeof(text));
  enabled = true;
  EXPECT_EQ(QuarryConfig::GetHttpThrottlingEnabled(&enabled),
            HRESULT_FROM_WIN32(ERROR_UNSUPPORTED_TYPE));
  EXPECT_FALSE(enabled);
}

TEST_F(QuarryConfigTest, ConnectionReuseIsOnUnlessSetToZero) {
  bool enabled = false;
  ASSERT_EQ(QuarryConfig::GetConnectionReuseEnabled(&enabled), S_OK);
  EXPECT_TRUE(enabled);
  SetDword(u"ConnectionReuse", 0);
  ASSERT_EQ(QuarryConfig::GetConnectionReuseEnabled(&enabled), S_OK);
  EXPECT_FALSE(enabled);
  SetDword(u"ConnectionReuse", 1);
  ASSERT_EQ(QuarryConfig::GetConnectionReuseEnabled(&enabled), S_OK);
  EXPECT_TRUE(enabled);
  // Unlike the throttling switch, a deleted value is the default again.
  SetDword(u"ConnectionReuse", 0);
  ASSERT_EQ(QuarryConfig::GetConnectionReuseEnabled(&enabled), S_OK);
  DeleteValue(u"ConnectionReuse");
  ASSERT_EQ(QuarryConfig::GetConnectionReuseEnabled(&enabled), S_OK);
  EXPECT_TRUE(enabled);
  const WCHAR text[] = u"0";
  SetValue(u"ConnectionReuse", REG_SZ, text, sizeof(text));
  enabled = true;
  EXPECT_EQ(QuarryConfig::GetConnectionReuseEnabled(&enabled),
            HRESULT_FROM_WIN32(ERROR_UNSUPPORTED_TYPE));
  EXPECT_FALSE(enabled);
  EXPECT_EQ(QuarryConfig::GetConnectionReuseEnabled(nullptr), E_INVALIDARG);
}

}  // namespace
