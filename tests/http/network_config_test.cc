/*
 * Exercises the process-wide proxy configuration list in NetworkConfig and the equality and copy
 * rules of Config. Fake detectors are registered with Add, each handing out a configuration built
 * from a Setting or failing, and Detect then gathers their results. The tests compare the result
 * as one text line per entry. The fixture holds NetworkConfig's lock and clears the shared static
 * state before and after each test so that cases cannot see each other's entries.
 */
#include "http/network_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/proxy_detector.h"

namespace {

struct Setting {
  const char16_t* name = nullptr;
  bool auto_detect = false;
  const char16_t* auto_config_url = nullptr;
  const char16_t* proxy = nullptr;
  const char16_t* proxy_bypass = nullptr;
};

// Makes a zero-terminated copy in task memory, so the Config owns strings from the same allocator
// as real detectors would; length + 1 carries the terminator, and null stays null.
WCHAR* Copy(const char16_t* text) {
  if (text == nullptr) return nullptr;
  size_t length = std::char_traits<char16_t>::length(text);
  auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((length + 1) * sizeof(WCHAR)));
  std::char_traits<char16_t>::copy(copy, text, length + 1);
  return copy;
}

// Returns a new Config that the caller owns, with each string field copied and a null field left
// null.
Config* Make(const Setting& setting) {
  auto* config = new Config();
  config->name = Copy(setting.name);
  config->auto_detect = setting.auto_detect;
  config->auto_config_url = Copy(setting.auto_config_url);
  config->proxy = Copy(setting.proxy);
  config->proxy_bypass = Copy(setting.proxy_bypass);
  return config;
}

// Prints a missing field as "(null)", so an unset field and an empty one give different text.
std::u16string Text(const WCHAR* text) { return text != nullptr ? text : u"(null)"; }

// A one-line picture of a configuration, for comparing lists.
std::string Describe(const Config* config) {
  std::u16string text = Text(config->name) + u"|" + (config->auto_detect ? u"auto" : u"-") + u"|" +
                        Text(config->auto_config_url) + u"|" + Text(config->proxy) + u"|" +
                        Text(config->proxy_bypass);
  // Narrows each UTF-16 unit to one char, which keeps the plain ASCII test strings readable for
  // gtest's diff output.
  return std::string(text.begin(), text.end());
}

// Walks the entries in index order, so the vector also checks the order Detect left them in.
std::vector<std::string> List() {
  std::vector<std::string> list;
  for (uint32_t i = 0; i < NetworkConfig::config_count(); ++i) {
    list.push_back(Describe(NetworkConfig::config_at(i)));
  }
  return list;
}

// A detector that hands out a fixed configuration, or fails.
class FakeDetector : public ProxyDetector {
 public:
  FakeDetector(Setting setting, HRESULT result, bool hand_out = true)
      : setting_(setting), result_(result), hand_out_(hand_out) {}
  // Clears the out pointer first, so a failing or empty detector never leaves a stale value
  // behind.
  HRESULT Detect(Config** config) override {
    *config = nullptr;
    // A new Config is made on each call; hand_out = false models a detector that reports success
    // but gives nothing.
    if (SUCCEEDED(result_) && hand_out_) *config = Make(setting_);
    return result_;
  }

 private:
  Setting setting_;
  HRESULT result_;
  bool hand_out_;
};

// Add takes ownership and nulls the caller's pointer, which the second check confirms; the ASSERT
// returns early from this void helper.
void AddDetector(Setting setting, HRESULT result = S_OK, bool hand_out = true) {
  ProxyDetector* detector = new FakeDetector(setting, result, hand_out);
  ASSERT_EQ(NetworkConfig::Add(&detector), S_OK);
  EXPECT_EQ(detector, nullptr);
}

// Only the name is set, and names never count in IsEqual, so these equal the built-in direct entry
// and are dropped as duplicates.
constexpr Setting kEmptyIE = {u"IE", false, nullptr, nullptr, nullptr};
constexpr Setting kEmptyWinHttp = {u"winhttp", false, nullptr, nullptr, nullptr};

class NetworkConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { NetworkConfig::Clear(); }
  void TearDown() override { NetworkConfig::Clear(); }
  // The member is built before SetUp and destroyed after TearDown, so both Clear calls and the
  // whole test body run under the lock.
  std::lock_guard<std::mutex> hold_{NetworkConfig::lock()};
};

TEST(ConfigTest, IsEqual) {
  struct Case {
    const char* what;
    Setting a;
    Setting b;
    bool equal;
  } cases[] = {
      {"both empty", {}, {}, true},
      {"names never count", {u"IE"}, {u"winhttp"}, true},
      {"null and empty are the same",
       {nullptr, false, nullptr, u"", nullptr},
       {nullptr, false, u"", nullptr, u""},
       true},
      {"auto-detect differs", {nullptr, true}, {nullptr, false}, false},
      {"proxy differs in case only",
       {nullptr, false, nullptr, u"Proxy.Example.com:3128"},
       {nullptr, false, nullptr, u"proxy.example.COM:3128"},
       true},
      {"proxy set in one only", {nullptr, false, nullptr, u"proxy.example.com"}, {}, false},
      {"proxy differs",
       {nullptr, false, nullptr, u"a.example.com"},
       {nullptr, false, nullptr, u"b.example.com"},
       false},
      {"script URL differs in case",
       {nullptr, false, u"http://WPAD.example.com/wpad.dat"},
       {nullptr, false, u"http://wpad.example.com/wpad.dat"},
       true},
      {"script URL differs",
       {nullptr, false, u"http://a.example.com/p.pac"},
       {nullptr, false, u"http://b.example.com/p.pac"},
       false},
      {"bypass differs",
       {nullptr, false, nullptr, u"p.example.com", u"<local>"},
       {nullptr, false, nullptr, u"p.example.com", u"*.example.org"},
       false},
      {"bypass set in one only",
       {nullptr, false, nullptr, u"p.example.com", u"<local>"},
       {nullptr, false, nullptr, u"p.example.com", nullptr},
       false},
  };
  // Each case is compared both ways, so IsEqual must be symmetric.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Config> a(Make(c.a));
    std::unique_ptr<Config> b(Make(c.b));
    // Starting from the wrong answer proves IsEqual really wrote the result.
    bool equal = !c.equal;
    ASSERT_EQ(a->IsEqual(b.get(), &equal), S_OK);
    EXPECT_EQ(equal, c.equal);
    ASSERT_EQ(b->IsEqual(a.get(), &equal), S_OK);
    EXPECT_EQ(equal, c.equal);
  }
  Config config;
  bool equal = true;
  EXPECT_EQ(config.IsEqual(nullptr, &equal), E_INVALIDARG);
  // A null other configuration yields E_INVALIDARG and also resets the flag to false.
  EXPECT_FALSE(equal);
  EXPECT_EQ(config.IsEqual(&config, nullptr), E_INVALIDARG);
}

TEST(ConfigTest, CopyToCopiesWhatIsSet) {
  std::unique_ptr<Config> original(
      Make({u"IE", true, u"http://wpad.example.com/p.pac", u"proxy.example.com:8080", u""}));
  Config* copy = nullptr;
  ASSERT_EQ(original->CopyTo(&copy), S_OK);
  std::unique_ptr<Config> held(copy);
  // The empty bypass string comes back as "(null)", so CopyTo drops empty strings instead of
  // copying them.
  EXPECT_EQ(Describe(copy), "IE|auto|http://wpad.example.com/p.pac|proxy.example.com:8080|(null)");
  // Different pointers show the copy owns separate strings, so freeing either Config leaves the
  // other intact.
  EXPECT_NE(copy->proxy, original->proxy);  // its own strings
  EXPECT_EQ(original->CopyTo(nullptr), E_INVALIDARG);
}

TEST_F(NetworkConfigTest, DetectionOrderAndDuplicateRemoval) {
  struct Case {
    const char* what;
    std::vector<std::pair<Setting, HRESULT>> detectors;
    std::vector<std::string> expected;
  } cases[] = {
      {"no settings anywhere: the auto-detect entry moves forward",
       {{kEmptyIE, S_OK}, {kEmptyWinHttp, S_OK}},
       {"IE|-|(null)|(null)|(null)", "(null)|auto|(null)|(null)|(null)"}},
      {"user asks for auto-detection only, no machine proxy",
       {{{u"IE", true}, S_OK}, {kEmptyWinHttp, S_OK}},
       {"IE|auto|(null)|(null)|(null)", "winhttp|-|(null)|(null)|(null)"}},
      {"a named proxy and a machine proxy",
       {{{u"IE", false, nullptr, u"proxy.example.com:3128"}, S_OK},
        {{u"winhttp", false, nullptr, u"proxy.example.net:8080", u"<local>"}, S_OK}},
       {"IE|-|(null)|proxy.example.com:3128|(null)",
        "winhttp|-|(null)|proxy.example.net:8080|<local>", "(null)|-|(null)|(null)|(null)",
        "(null)|auto|(null)|(null)|(null)"}},
      {"proxies that differ in case only: the earlier stays",
       {{{u"IE", false, nullptr, u"PROXY.example.com:3128"}, S_OK},
        {{u"winhttp", false, nullptr, u"proxy.example.com:3128"}, S_OK}},
       {"IE|-|(null)|PROXY.example.com:3128|(null)", "(null)|auto|(null)|(null)|(null)",
        "(null)|-|(null)|(null)|(null)"}},
      {"the user settings fail: the machine default comes first",
       {{{u"IE", false, nullptr, u"proxy.example.com"}, E_FAIL},
        {{u"winhttp", false, nullptr, u"proxy.example.net"}, S_OK}},
       {"winhttp|-|(null)|proxy.example.net|(null)", "(null)|-|(null)|(null)|(null)",
        "(null)|auto|(null)|(null)|(null)"}},
      {"every detector fails: the two built-in entries",
       {{kEmptyIE, E_FAIL}, {kEmptyWinHttp, HRESULT_FROM_WIN32(12180)}},
       {"(null)|-|(null)|(null)|(null)", "(null)|auto|(null)|(null)|(null)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fixture, so each clears the list before adding its own detectors.
    NetworkConfig::Clear();
    for (const auto& [setting, result] : c.detectors) AddDetector(setting, result);
    // After the detectors, Detect appends a direct entry and an auto-detect entry, then removes
    // later duplicates. In the first case, IE, winhttp, direct and auto become IE and auto:
    // winhttp equals IE and is replaced by auto, then direct equals IE and is dropped.
    ASSERT_EQ(NetworkConfig::Detect(), S_OK);
    EXPECT_EQ(List(), c.expected);
    // Each Detect forgets the last working choice, whatever the detectors returned.
    EXPECT_EQ(NetworkConfig::last_working_index(), -1);
  }
}

TEST_F(NetworkConfigTest, RemovalMovesTheLastEntryIntoTheGap) {
  // A, B, A', C: the duplicate of A goes, C takes its place.
  AddDetector({u"a", false, nullptr, u"a.example.com"});
  AddDetector({u"b", false, nullptr, u"b.example.com"});
  AddDetector({u"a2", false, nullptr, u"A.example.com"});
  AddDetector({u"c", false, nullptr, u"c.example.com"});
  ASSERT_EQ(NetworkConfig::Detect(), S_OK);
  // Before removal: a, b, a2, c, direct, auto. a2 is replaced by auto (the last entry).
  EXPECT_EQ(List(), (std::vector<std::string>{
                        "a|-|(null)|a.example.com|(null)", "b|-|(null)|b.example.com|(null)",
                        "(null)|auto|(null)|(null)|(null)", "c|-|(null)|c.example.com|(null)",
                        "(null)|-|(null)|(null)|(null)"}));
}

// One detector that succeeds without a configuration fails the whole Detect with E_INVALIDARG and
// leaves no entries, not even the built-in ones.
TEST_F(NetworkConfigTest, ADetectorThatSucceedsWithoutAConfigurationStopsTheDetection) {
  AddDetector(kEmptyIE, S_OK, /*hand_out=*/false);
  AddDetector(kEmptyWinHttp);
  EXPECT_EQ(NetworkConfig::Detect(), E_INVALIDARG);
  EXPECT_EQ(NetworkConfig::config_count(), 0u);
}

TEST_F(NetworkConfigTest, LastWorkingConfiguration) {
  AddDetector({u"IE", false, nullptr, u"proxy.example.com:3128"});
  ASSERT_EQ(NetworkConfig::Detect(), S_OK);
  // The three entries are the IE proxy, direct and auto-detect.
  ASSERT_EQ(NetworkConfig::config_count(), 3u);

  // A non-null marker, so the next check proves a miss sets the out pointer to null.
  Config* copy = reinterpret_cast<Config*>(1);
  EXPECT_EQ(NetworkConfig::TryGetLastWorkingConfig(&copy), S_FALSE);
  EXPECT_EQ(copy, nullptr);

  // Valid indices run from 0 to config_count() - 1, so 3 is out of range here, and a rejected
  // index leaves the choice unset.
  EXPECT_EQ(NetworkConfig::SetLastWorkingConfig(3), E_INVALIDARG);
  EXPECT_EQ(NetworkConfig::SetLastWorkingConfig(-1), E_INVALIDARG);
  EXPECT_EQ(NetworkConfig::last_working_index(), -1);
  ASSERT_EQ(NetworkConfig::SetLastWorkingConfig(0), S_OK);
  ASSERT_EQ(NetworkConfig::TryGetLastWorkingConfig(&copy), S_OK);
  std::unique_ptr<Config> held(copy);
  EXPECT_EQ(Describe(copy), "IE|-|(null)|proxy.example.com:3128|(null)");
  // The caller gets a fresh copy to own and free, not the entry stored in the list.
  EXPECT_NE(copy, NetworkConfig::config_at(0));

  // A new detection forgets it.
  ASSERT_EQ(NetworkConfig::Detect(), S_OK);
  EXPECT_EQ(NetworkConfig::last_working_index(), -1);
  // A null out pointer is rejected with E_INVALIDARG.
  EXPECT_EQ(NetworkConfig::TryGetLastWorkingConfig(nullptr), E_INVALIDARG);
}

TEST_F(NetworkConfigTest, AddNeedsADetector) {
  ProxyDetector* none = nullptr;
  EXPECT_EQ(NetworkConfig::Add(&none), E_INVALIDARG);
  EXPECT_EQ(NetworkConfig::Add(nullptr), E_INVALIDARG);
  // Many detectors: the array grows past its first 32 entries.
  for (int i = 0; i < 40; ++i) AddDetector({u"x", false, nullptr, u"proxy.example.com"});
  ASSERT_EQ(NetworkConfig::Detect(), S_OK);
  // With direct and auto-detect added, three entries remain.
  EXPECT_EQ(NetworkConfig::config_count(), 3u);
}

}  // namespace
