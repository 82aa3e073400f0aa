// The updater against a loopback update server with keys made by the
// minisign tool: signatures (both of its forms) verify, and a manifest or
// package with one altered byte, one signed by another key, or one without a
// signature is refused before anything from it is used; downloads report
// their progress and hand out only verified packages; install replaces the
// installed file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/signing.hpp"
#include "updater/update_server.hpp"
#include "updater/updater.hpp"

using namespace velto;
namespace fs = std::filesystem;

namespace {

// A result that unexpectedly succeeds becomes "<ok>", so a comparison with an expected error fails
// with readable text and r.error() is not called on a value.
std::string error_of(const std::expected<void, std::string>& r) { return r ? "<ok>" : r.error(); }

// Every file below `dir`.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  // The error_code overloads make a failed open or step end the walk instead of throwing, so a
  // directory that cannot be opened gives an empty list.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

// Member order matters: each SigningKey runs minisign inside its directory while being
// constructed, so both directories must be declared first. Destruction runs in reverse, so the
// directories also outlive the keys that write their data and signature files there.
struct Keys {
  test::TempDir dir{"updater-keys"};
  test::TempDir other_dir{"updater-other-key"};
  test::SigningKey key{dir.path()};
  test::SigningKey other{other_dir.path()};
};

// Built on the first call and then shared by the tests of this process, so the two key pairs are
// generated only once. A failed minisign run shows up only as ok() being false, so tests check
// that before they rely on a signature.
Keys& keys() {
  static Keys k;
  return k;
}

// Passed to the Updater as a function, so it supplies the client itself. The HTTP layer's error
// object is reduced to its description because the expected type carries a plain string.
std::expected<std::shared_ptr<platform::http::Client>, std::string> client() {
  auto c = platform::http::make_client({});
  if (!c) return std::unexpected(c.error().description);
  return *c;
}

// The platform is fixed to linux and x86_64 whatever machine runs the tests. That is why manifests
// here offer "linux-x86_64" when the updater is meant to find a package.
updater::Updater make_updater(const std::string& endpoint, const std::string& pubkey,
                              std::string version = "0.3.0") {
  return updater::Updater({{endpoint}, pubkey}, {std::move(version), "linux", "x86_64", client});
}

}  // namespace

// Each case goes through parse_signature and then verify. Parsing must succeed even for the bad
// cases, since their signatures are well formed and only the check against the key, the data or
// the comment may refuse them.
TEST(Minisign, SignaturesOfTheMinisignToolVerifyAndAlteredOnesDoNot) {
  ASSERT_TRUE(keys().key.ok() && keys().other.ok()) << "the minisign tool is needed";
  const std::string data = "{\"version\":\"1.0.0\"}\n";
  auto key = updater::minisign::parse_public_key(keys().key.configured());
  ASSERT_TRUE(key) << key.error();

  const std::string prehashed = keys().key.sign(data);
  const std::string legacy = keys().key.sign(data, /*legacy=*/true);
  const std::string by_other = keys().other.sign(data);
  std::string comment_changed = prehashed;
  // The leading newline in the search skips the first line, whose "untrusted comment: " also
  // contains "trusted comment: ". The searched text is 18 characters long, so the replacement
  // starts at the comment itself and turns "velto test" into "evil  test". The length stays the
  // same and the signature over the data is untouched, so only the comment's own signature can
  // fail.
  comment_changed.replace(comment_changed.find("\ntrusted comment: ") + 18, 5, "evil ");
  std::string altered = data;
  // Index 3 is the 'e' of "version"; flipping its lowest bit makes it 'd', so the data keeps its
  // length and differs in a single bit.
  altered[3] ^= 0x01;

  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    std::string error;  // empty: verifies
  };
  const Case cases[] = {
      {"prehashed", prehashed, data, ""},
      {"legacy", legacy, data, ""},
      {"one altered byte", prehashed, altered, "the signature does not verify against the configured public key"},
      {"one altered byte, legacy", legacy, altered, "the signature does not verify against the configured public key"},
      {"another key", by_other, data, "signed with another key"},
      {"trusted comment changed", comment_changed, data, "the trusted comment's signature does not verify"},
  };
  for (const auto& k : cases) {
    // sign() returns an empty string when the tool fails. Stopping here keeps a tool failure from
    // looking like a parser failure.
    ASSERT_FALSE(k.signature.empty()) << k.what << ": the minisign tool did not sign";
    auto sig = updater::minisign::parse_signature(k.signature);
    ASSERT_TRUE(sig) << k.what << ": " << sig.error();
    const auto r = updater::minisign::verify(*key, *sig, k.data);
    // Expected errors are compared as prefixes, so a message may go on with further detail after
    // the given text.
    if (k.error.empty())
      EXPECT_TRUE(r) << k.what << ": " << error_of(r);
    else
      EXPECT_EQ(error_of(r).substr(0, k.error.size()), k.error) << k.what;
  }
}

// The bytes are read from last to first: 43 C4 ... 5A 99 prints as 995A...C443. In the second case
// the top byte is 09, so its leading zero is dropped and 15 digits remain. An id of zero must
// still print one digit.
TEST(Minisign, KeyIdsArePrintedAsMinisignPrintsThem) {
  // The id is a little-endian 64-bit number, printed without leading zeros.
  const std::pair<updater::minisign::KeyId, const char*> cases[] = {
      {{0x43, 0xC4, 0x6B, 0x91, 0x1E, 0x4F, 0x5A, 0x99}, "995A4F1E916BC443"},
      {{0x43, 0xBC, 0x16, 0xE9, 0xF1, 0xA4, 0x95, 0x09}, "995A4F1E916BC43"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(updater::minisign::key_id_text(id), text);
}

TEST(Minisign, KeysAndSignaturesAreReadInTheirForms) {
  ASSERT_TRUE(keys().key.ok());
  const std::string text = keys().key.public_text();
  // The key line is the second line of the file. It encodes 42 bytes (2 for the algorithm, 8 for
  // the key id, 32 for the key), which is exactly 56 Base64 characters without padding.
  const std::string key_line = text.substr(text.find('\n') + 1, 56);
  // Three forms must give the same key: the Base64 of the whole file, the file's text, and the key
  // line alone.
  for (const std::string& form : {keys().key.configured(), text, key_line}) {
    auto k = updater::minisign::parse_public_key(form);
    ASSERT_TRUE(k) << form << ": " << k.error();
    // The key id minisign prints in the comment line.
    EXPECT_NE(text.find(updater::minisign::key_id_text(k->key_id)), std::string::npos) << text;
  }
  const std::string sig = keys().key.sign("x");
  struct Case {
    std::string given;
    const char* error;
  };
  // A comment line with nothing after it has its own message, while text that cannot be a key gets
  // the general one. The last key line has 52 characters instead of 56, too few to hold a whole
  // key.
  const Case refused_keys[] = {
      {"", "the update public key is not a minisign key"},
      {"not base64 at all!", "the update public key is not a minisign key"},
      {"untrusted comment: x\n", "the update public key has no key line"},
      {"untrusted comment: x\nRWQyZp/8Lpj1+QvjGLB7hUCQ28WDMaqgO0V/cwkeDqbhL/Oj2OJM\n",
       "the update public key is not a minisign key"},
  };
  for (const auto& k : refused_keys) {
    auto r = updater::minisign::parse_public_key(k.given);
    ASSERT_FALSE(r) << k.given;
    EXPECT_EQ(r.error(), k.error) << k.given;
  }
  // The genuine first line with its newline, so that the case built on it fails at the signature
  // line and not at the comment before it.
  const std::string lines[] = {sig.substr(0, sig.find('\n') + 1)};
  // The last case keeps the first three lines and replaces the fourth. Searching backwards from
  // size() - 2 passes over the final newline and finds the one that ends the trusted comment line.
  // "AAAA" is valid Base64 but decodes to only three bytes, far too short for a signature.
  const Case refused_sigs[] = {
      {"", "the signature is not a minisign signature"},
      {"untrusted comment: only one line\n", "the signature is incomplete"},
      {lines[0] + "AAAA\ntrusted comment: x\nAAAA\n", "the signature line is not valid"},
      {sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1) + "AAAA\n", "the trusted comment's signature is not valid"},
  };
  for (const auto& k : refused_sigs) {
    auto r = updater::minisign::parse_signature(k.given);
    ASSERT_FALSE(r) << k.given;
    EXPECT_EQ(r.error(), k.error) << k.given;
  }
  // The manifest form of a package signature: the Base64 of the whole text.
  const std::string b64 = test::command_output("printf '%s' '" + sig + "' | base64 -w0");
  auto parsed = updater::minisign::parse_signature(b64);
  ASSERT_TRUE(parsed) << parsed.error();
  auto key = updater::minisign::parse_public_key(keys().key.configured());
  // Verifying, not just parsing, shows that the Base64 wrapping kept the text intact. The data
  // must be "x", which is what sig was made for.
  EXPECT_TRUE(updater::minisign::verify(*key, *parsed, "x"));
}

TEST(Versions, OrderAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Numbers compare as numbers, so 0.10.0 is above 0.9.9 and beta.11 above beta.2. A pre-release
  // sorts below its release, a longer pre-release above its own prefix, and a numeric identifier
  // below a word (alpha.1 before alpha.beta). A leading "v" is accepted and build metadata does
  // not affect the order.
  const Case cases[] = {
      {"0.3.0", "0.3.0", 0},        {"v0.3.1", "0.3.0", 1},       {"0.10.0", "0.9.9", 1},
      {"1.0.0-alpha", "1.0.0", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},        {"1.0.0+build.7", "1.0.0", 0},
  };
  for (const auto& k : cases) {
    auto a = updater::parse_version(k.a);
    auto b = updater::parse_version(k.b);
    ASSERT_TRUE(a && b) << k.a << " " << k.b;
    EXPECT_EQ(updater::compare(*a, *b), k.order) << k.a << " vs " << k.b;
    // Swapping the arguments must flip the sign, and equal versions must give 0 both ways.
    EXPECT_EQ(updater::compare(*b, *a), -k.order) << k.b << " vs " << k.a;
  }
  // Exactly three numeric parts are required. Leading zeros are refused in the core and in numeric
  // pre-release identifiers, and so is a "-" or "+" with nothing after it.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "1..3"})
    EXPECT_FALSE(updater::parse_version(bad)) << bad;
}

TEST(Manifest, TheStaticAndTheSinglePlatformFormsAreRead) {
  auto m = updater::parse_manifest(
      R"({"version":"1.2.0","notes":"n","pub_date":"2026-12-01T10:00:00Z",)"
      R"("platforms":{"linux-x86_64":{"url":"https://u/p","signature":"s"}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "1.2.0");
  EXPECT_EQ(m->notes.value_or(""), "n");
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://u/p");
  // In this form the address and signature stand at the top level without a platform name, and
  // they are read into `single` instead of the `platforms` map.
  auto single = updater::parse_manifest(R"({"version":"1.2.0","url":"https://u/p","signature":"s"})");
  ASSERT_TRUE(single) << single.error();
  ASSERT_TRUE(single->single);
  EXPECT_EQ(single->single->signature, "s");

  struct Case {
    const char* text;
    const char* error;
  };
  // The messages are compared whole, so each case pins down which check refused the text. "[]" is
  // valid JSON of the wrong kind, while "{" is not JSON at all and carries the parser's position.
  const Case refused[] = {
      {"[]", "the update manifest is not a JSON object"},
      {"{", "the update manifest is not valid JSON: EOF while parsing an object at line 1 column 1"},
      {R"({"platforms":{}})", "the update manifest has no `version`"},
      {R"({"version":"one","platforms":{}})", "the update manifest's version is not a semantic version: one"},
      {R"({"version":"1.0.0","notes":5,"platforms":{}})", "the update manifest's `notes` is not a string"},
      {R"({"version":"1.0.0"})", "the update manifest has neither `platforms` nor `url`"},
      {R"({"version":"1.0.0","platforms":[]})", "the update manifest's `platforms` is not an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://u"}}})",
       "the update manifest's platform `linux-x86_64` has no `signature`"},
  };
  for (const auto& k : refused) {
    auto r = updater::parse_manifest(k.text);
    ASSERT_FALSE(r) << k.text;
    EXPECT_EQ(r.error(), k.error) << k.text;
  }
}

// Each test gets a fresh server and a fresh home directory, while the keys are shared. A test
// usually builds a manifest around package_sig, signs that exact text, passes both to serve() and
// then runs an updater from updater_for().
class UpdaterCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without
    // working keys.
    ASSERT_TRUE(keys().key.ok() && keys().other.ok()) << "the minisign tool is needed";
    // Anything the updater wrote would land in this home.
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    package_sig = keys().key.sign(package);
  }
  void serve(const std::string& manifest, const std::string& signature) {
    server.put("/latest.json", manifest);
    // An empty signature means the path answers 404, not 200 with an empty body. Removing it also
    // clears what an earlier case in the same loop left there.
    if (signature.empty())
      server.remove("/latest.json.sig");
    else
      server.put("/latest.json.sig", signature);
    server.put("/package", package);
  }
  updater::Updater updater_for(const std::string& version = "0.3.0") {
    return make_updater(server.url("/latest.json"), keys().key.configured(), version);
  }

  test::TempDir home{"updater-home"};
  test::UpdateServer server;
  // 300 * 1024 + 3 = 307203 bytes, the total that the download's progress figures must add up to.
  const std::string package = std::string(300 * 1024, 'p') + "end";
  std::string package_sig;
};

TEST_F(UpdaterCheck, AManifestWithAValidSignatureReportsTheUpdate) {
  const std::string manifest = server.manifest("0.4.0", "linux-x86_64", package_sig, "Faster start");
  serve(manifest, keys().key.sign(manifest));
  auto found = updater_for().check({});
  // check() has three outcomes: an error, success without an update, and success with one. Both
  // levels are asserted before **found is read.
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found) << "no update reported";
  const updater::Update& u = **found;
  EXPECT_EQ(u.current_version, "0.3.0");
  EXPECT_EQ(u.version, "0.4.0");
  EXPECT_EQ(u.body.value_or(""), "Faster start");
  EXPECT_EQ(u.date.value_or(""), "2026-12-01T10:00:00Z");
  EXPECT_EQ(u.target, "linux-x86_64");
  EXPECT_EQ(u.url, server.url("/package"));
  EXPECT_EQ(u.raw_json.find("platforms")->find("linux-x86_64")->find("url")->as_string()->c_str(), u.url);
  // Two requests in this order show that the check fetches the manifest and then its signature,
  // and leaves the package alone.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/latest.json");
  EXPECT_EQ(requests[1].target, "/latest.json.sig");
  EXPECT_TRUE(files_in(home.path()).empty());
}

TEST_F(UpdaterCheck, AlteredUnsignedOrForeignManifestsFailTheCheckAndWriteNothing) {
  const std::string manifest = server.manifest("0.4.0", "linux-x86_64", package_sig);
  const std::string signature = keys().key.sign(manifest);
  std::string altered = manifest;
  // The first "0.4.0" is the version field, as manifest() writes it first. The result is still
  // valid JSON offering a newer version, so only the signature check stands in its way.
  altered[altered.find("0.4.0") + 2] = '5';  // "0.5.0": one byte
  struct Case {
    const char* what;
    std::string served;
    std::string signature;
    std::string error_start;
  };
  const Case cases[] = {
      {"one altered byte", altered, signature,
       "the update manifest failed its signature check: the signature does not verify against the configured public "
       "key"},
      {"signed by another key", manifest, keys().other.sign(manifest),
       "the update manifest failed its signature check: signed with another key"},
      {"no signature", manifest, "",
       "the update manifest is not signed: " + server.url("/latest.json.sig") + " answered 404 Not Found"},
      {"a signature that is no signature", manifest, "hello",
       "the update manifest failed its signature check: the signature is not a minisign signature"},
  };
  for (const auto& k : cases) {
    serve(k.served, k.signature);
    auto r = updater_for().check({});
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().substr(0, k.error_start.size()), k.error_start) << k.what << ": " << r.error();
  }
  EXPECT_TRUE(files_in(home.path()).empty());
}

TEST_F(UpdaterCheck, NoUpdateUnlessANewerVersionIsOfferedForThisPlatform) {
  struct Case {
    const char* what;
    std::string offered;
    std::string target;
    updater::CheckOptions options;
    std::string outcome;  // "update", "none" or the error
  };
  updater::CheckOptions downgrade;
  downgrade.allow_downgrades = true;
  updater::CheckOptions arm;
  // The updater itself is built for x86_64, so this case finds a package only if the caller's
  // target replaces the built-in one.
  arm.target = "linux-aarch64";
  // Each manifest is correctly signed, so the outcome depends only on the version and the target.
  // 0.3.0-rc.1 counts as older than the running 0.3.0.
  const Case cases[] = {
      {"same version", "0.3.0", "linux-x86_64", {}, "none"},
      {"older version", "0.2.9", "linux-x86_64", {}, "none"},
      {"older version, downgrades allowed", "0.2.9", "linux-x86_64", downgrade, "update"},
      {"pre-release of the running version", "0.3.0-rc.1", "linux-x86_64", {}, "none"},
      {"newer, other platform only", "0.4.0", "windows-x86_64", {}, "the update manifest has no package for `linux-x86_64`"},
      {"newer, target chosen by the caller", "0.4.0", "linux-aarch64", arm, "update"},
  };
  for (const auto& k : cases) {
    const std::string manifest = server.manifest(k.offered, k.target, package_sig);
    serve(manifest, keys().key.sign(manifest));
    auto r = updater_for().check(k.options);
    // Folds the three outcomes into one string so that a single comparison covers them all.
    const std::string outcome = !r ? r.error() : (*r ? "update" : "none");
    EXPECT_EQ(outcome, k.outcome) << k.what;
  }
  // 204: nothing to look at, not even the signature.
  server.put("/latest.json", "", 204);
  // The last case's signature is still being served, so a needless request for it would succeed
  // unnoticed; only the count reveals it. Exactly one more request is allowed.
  const auto before = server.requests().size();
  auto none = updater_for().check({});
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(server.requests().size(), before + 1);
}

TEST_F(UpdaterCheck, AddressesMustBeHttpsOrLoopback) {
  // The first address is plain http to another host. The second is on loopback but uses ftp, so
  // being on loopback does not excuse every scheme.
  for (const char* endpoint : {"http://updates.example.invalid/latest.json", "ftp://127.0.0.1/latest.json"}) {
    auto r = make_updater(endpoint, keys().key.configured()).check({});
    ASSERT_FALSE(r) << endpoint;
    EXPECT_TRUE(r.error().starts_with("update addresses must use https: ")) << r.error();
  }
  // A verified manifest pointing the package at plain http elsewhere is refused too.
  std::string manifest = server.manifest("0.4.0", "linux-x86_64", package_sig);
  // The address is swapped before signing, so the signature is valid and the refusal can only come
  // from the address rule.
  manifest.replace(manifest.find(server.url("/package")), server.url("/package").size(),
                   "http://downloads.example.invalid/p");
  serve(manifest, keys().key.sign(manifest));
  auto r = updater_for().check({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update addresses must use https: http://downloads.example.invalid/p");
  // The suffix belongs to the path, so it goes before the query string.
  EXPECT_EQ(updater::Updater::signature_url("https://h/latest.json?x=1"), "https://h/latest.json.sig?x=1");
}

TEST_F(UpdaterCheck, ADownloadReportsProgressAndYieldsOnlyAVerifiedPackage) {
  const std::string manifest = server.manifest("0.4.0", "linux-x86_64", package_sig);
  serve(manifest, keys().key.sign(manifest));
  auto found = updater_for().check({});
  ASSERT_TRUE(found && *found);

  std::optional<std::uint64_t> announced;
  std::uint64_t received = 0;
  int finished = 0;
  // The callbacks receive the total size if it is known, then the size of each piece, then the
  // end. Pieces are summed, so the test does not depend on how the transfer is split.
  updater::DownloadProgress progress{[&](std::optional<std::uint64_t> n) { announced = n; },
                                     [&](std::uint64_t n) { received += n; }, [&] { ++finished; }};
  // This local hides the fixture's `package`, so the bytes the server holds are written as
  // this->package from here on.
  auto package = updater_for().download(**found, {}, progress);
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->bytes(), this->package);
  EXPECT_EQ(announced.value_or(0), this->package.size());
  EXPECT_EQ(received, this->package.size());
  EXPECT_EQ(finished, 1);

  // The server swaps the package: its signature no longer matches.
  std::string swapped = this->package;
  // One 'p' becomes 'q' and the length stays the same, so a size check alone would not notice the
  // change.
  swapped[10] = 'q';
  server.put("/package", swapped);
  auto refused = updater_for().download(**found, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the update package failed its signature check: the signature does not verify against the configured "
            "public key");
  // Signed by another key.
  server.put("/package", this->package);
  // Only the signature differs in this copy. The genuine package is served again, so the refusal
  // must come from the key that signed it.
  updater::Update foreign = **found;
  foreign.signature = keys().other.sign(this->package);
  auto other = updater_for().download(foreign, {}, {});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().starts_with("the update package failed its signature check: signed with another key"))
      << other.error();
  EXPECT_TRUE(files_in(home.path()).empty());
}

TEST_F(UpdaterCheck, InstallReplacesTheInstalledFileWithTheVerifiedPackage) {
  const std::string manifest = server.manifest("0.4.0", "linux-x86_64", package_sig);
  serve(manifest, keys().key.sign(manifest));
  auto found = updater_for().check({});
  ASSERT_TRUE(found && *found);
  auto package = updater_for().download(**found, {}, {});
  ASSERT_TRUE(package) << package.error();

  const auto installed = home.path() / "Velto.AppImage";
  // The temporary stream closes at the end of this statement, so "old" is on disk before install
  // runs. The file must already exist, because install refuses a path with no file.
  std::ofstream(installed) << "old";
  ASSERT_TRUE(updater::Updater::install(*package, installed));
  std::ifstream in(installed, std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now, this->package);
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  // The mask drops the file type bits. The old file was created without execute permission, so
  // 0755 shows that install sets the mode itself.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing is left beside it.
  EXPECT_EQ(files_in(home.path()).size(), 1u);

  auto missing = updater::Updater::install(*package, home.path() / "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot install the update: " + (home.path() / "nothing-here").string() +
                                 " is not an installed file");
}
