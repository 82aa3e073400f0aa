/*
 * Checks the model catalog from the JSON reader up to the values derived from it: listings, ranks,
 * scores, summaries and mirror addresses. Reader tests assemble JSON text with one helper and vary
 * a part of it, while most helper tests build models in memory and skip the reader. Tests on the
 * embedded catalog pin exact counts, ids and sizes, so a change to the bundled data has to be
 * matched here. The last test covers the language code functions, which take plain strings and
 * lists and need no catalog.
 */
#include <gtest/gtest.h>

#include <map>

#include "catalog/catalog.hpp"
#include "catalog/listing.hpp"

namespace velto {
namespace {

using catalog::Catalog;
using catalog::CatalogModel;

// A small catalog document; `model_extra` is spliced into the first model.
std::string doc(std::string_view model_extra = "", std::string_view top_extra = "",
                std::string_view caps = R"("streaming":true,"translate":false,"languageDetection":false)") {
  std::string s = R"({"schema":2,"engineVersion":"0.4.0",)";
  // This text lands between engineVersion and models, so a non-empty value has to end with a
  // comma.
  s += top_extra;
  s += R"("models":[{"id":"m1","name":"M One","description":"","repository":"o/m1-gguf",)"
       R"("revision":"r","family":"f","languages":["en"],"capabilities":{)";
  // Replaces the whole body of the capabilities object, which lets a case drop a required flag.
  s += caps;
  s += R"(},"quant":"Q8_0","role":"asr","files":{"Q8_0":{"filename":"m1-Q8_0.gguf","size":5,"sha256":"h"}})";
  // Follows the closing brace of files, still inside the model object, so a non-empty value has to
  // begin with a comma.
  s += model_extra;
  s += "}]}";
  return s;
}

// One pass over the models tallies roles, families, quants and file sets, and the tallies are then
// compared with exact totals.
TEST(Catalog, EmbeddedCatalogFigures) {
  const Catalog& c = catalog::get();
  EXPECT_EQ(c.schema, 2u);
  EXPECT_EQ(c.engine_version, "0.4.0");
  EXPECT_EQ(c.language_detector, "lang-id-voxlingua107-ecapa");
  ASSERT_EQ(c.models.size(), 76u);
  std::map<std::string, int> roles, families, quants;
  std::map<std::string, int> file_sets;
  for (const auto& m : c.models) {
    ++roles[m.role];
    ++families[m.family];
    ++quants[m.quant];
    // Joins the quant names in file order, each followed by a space, so models with the same files
    // in the same order share one key. A different order would be counted as a different set.
    std::string set;
    for (const auto& [q, f] : m.files) {
      set += q + " ";
      EXPECT_EQ(f.filename, m.id + "-" + q + ".gguf");
    }
    ++file_sets[set];
    EXPECT_EQ(m.repository, "velto-computer/" + m.id + "-gguf");
    EXPECT_EQ(m.revision.size(), 40u);
  }
  // Comparing the whole map also rules out any further role: 73 + 1 + 1 + 1 is the 76 models
  // asserted above.
  EXPECT_EQ(roles, (std::map<std::string, int>{{"asr", 73}, {"langid", 1}, {"vad", 1}, {"diarize", 1}}));
  EXPECT_EQ(families["parakeet"], 16);
  EXPECT_EQ(families["moonshine"], 14);
  EXPECT_EQ(families["whisper"], 13);
  EXPECT_EQ(families.size(), 21u);
  EXPECT_EQ(quants, (std::map<std::string, int>{{"Q8_0", 74}, {"F16", 1}, {"F32", 1}}));
  // The five sets add up to 36 + 18 + 19 + 2 + 1 = 76, so every model has one of them.
  EXPECT_EQ(file_sets["F32 F16 Q8_0 Q6_K Q5_K_M Q4_K_M "], 36);
  EXPECT_EQ(file_sets["BF16 F16 Q8_0 Q6_K Q5_K_M Q4_K_M "], 18);
  EXPECT_EQ(file_sets["F32 F16 Q8_0 "], 19);
  EXPECT_EQ(file_sets["F16 Q8_0 Q6_K Q5_K_M Q4_K_M "], 2);
  EXPECT_EQ(file_sets["F32 "], 1);
  // The first, sixth and last ids pin the order of the models, not just their presence.
  EXPECT_EQ(c.models.front().id, "parakeet-unified-en-0.6b");
  EXPECT_EQ(c.models[5].id, "Voxtral-Mini-4B-Realtime-2602");
  EXPECT_EQ(c.models.back().id, "whisper-tiny.en");
  // As many results as there are asr models; the detector, vad and diarize entries account for the
  // difference to 76.
  EXPECT_EQ(c.results.size(), 73u);
  const auto& p = c.models.front();
  // This size is above 2147483647, so a signed 32-bit field could not hold it.
  EXPECT_EQ(p.file_for("F32")->size, 2473323520u);
  EXPECT_EQ(p.file_for("Q4_K_M")->size, 477274496u);
  EXPECT_EQ(p.min_engine, "0.2.4");
  EXPECT_TRUE(p.capabilities.timestamps);
  const auto* r = c.results_for("parakeet-unified-en-0.6b");
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->accuracy.at("en").error, 3.99);
  EXPECT_EQ(r->performance.cpu, 13.955);
  const auto* vox = c.results_for("Voxtral-Small-24B-2507");
  ASSERT_TRUE(vox);
  // A results entry does not promise speed figures: here both optional values are empty, and code
  // that reads them has to allow for that.
  EXPECT_FALSE(vox->performance.accelerated || vox->performance.cpu);
}

TEST(Catalog, ListedModelsAndDetector) {
  const auto& listed = catalog::listed_models();
  ASSERT_EQ(listed.size(), 73u);
  // A listing id is the repository, a slash and the name of the default file. The default is Q8_0
  // here although the file list starts with F32.
  EXPECT_EQ(listed.front().id,
            "velto-computer/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q8_0.gguf");
  EXPECT_EQ(listed.front().rank, 1u);
  EXPECT_EQ(listed.front().files.front().quant, "F32");  // largest first
  const auto& det = catalog::language_detector();
  ASSERT_TRUE(det);
  EXPECT_EQ(det->repository, "velto-computer/lang-id-voxlingua107-ecapa-gguf");
  // The detector comes with the file of its own default quant, here F16, and is not among the 73
  // listed models.
  EXPECT_EQ(det->filename, "lang-id-voxlingua107-ecapa-F16.gguf");
  EXPECT_EQ(det->size, 45299872u);
  EXPECT_EQ(det->languages.size(), 107u);
  EXPECT_EQ(catalog::mirror_detector_url().size(), 2u);
  EXPECT_TRUE(catalog::catalog_languages().contains("en"));
  EXPECT_TRUE(catalog::catalog_languages().contains("ru"));
}

// Runs check_catalog over a table of small documents. An error is matched in three parts: the
// fixed prefix, the case's own text somewhere inside, and the " at line " marker, whose numbers
// are left open.
TEST(Catalog, ReaderRules) {
  struct Case {
    const char* label;
    std::string text;
    std::string error;  // empty: parses
  };
  // Absent or null optional fields and unknown keys at either level are accepted. A missing
  // required field, a field given twice and a size that is not a whole non-negative number are
  // refused. The two size cases spell out the full document because doc() fixes the size at 5.
  const std::vector<Case> cases = {
      {"plain", doc(), ""},
      {"timestamps absent", doc(), ""},
      {"streaming missing", doc("", "", R"("translate":false,"languageDetection":false)"),
       "missing field `streaming`"},
      {"minEngine null", doc(R"(,"minEngine":null)"), ""},
      {"unknown keys", doc(R"(,"curated":true,"license":"mit","parameters":"1B")", R"("methodology":{"x":1},)"), ""},
      {"duplicate key", doc(R"(,"name":"again")"), "duplicate field `name`"},
      {"negative size",
       R"({"schema":2,"engineVersion":"e","models":[{"id":"m","name":"n","description":"","repository":"r","revision":"v","family":"f","languages":[],"capabilities":{"streaming":true,"translate":false,"languageDetection":false},"quant":"q","role":"asr","files":{"q":{"filename":"f","size":-1,"sha256":"h"}}}]})",
       "invalid"},
      {"fractional size",
       R"({"schema":2,"engineVersion":"e","models":[{"id":"m","name":"n","description":"","repository":"r","revision":"v","family":"f","languages":[],"capabilities":{"streaming":true,"translate":false,"languageDetection":false},"quant":"q","role":"asr","files":{"q":{"filename":"f","size":1.5,"sha256":"h"}}}]})",
       "invalid"},
      {"trailing text", doc() + " x", "trailing characters"},
      {"missing engine version", R"({"schema":2,"models":[]})", "missing field `engineVersion`"},
  };
  for (const auto& c : cases) {
    auto r = catalog::check_catalog(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.label << ": " << (r ? "" : r.error());
      continue;
    }
    // Has to be an ASSERT, since the checks below read error(), which may not be called on a
    // result that holds a value.
    ASSERT_FALSE(r) << c.label;
    EXPECT_TRUE(r.error().starts_with("bundled catalog.json is valid JSON matching the catalog schema: "))
        << c.label << ": " << r.error();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.label << ": " << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << c.label;
  }
  // Values of what the small document leaves out: timestamps are false, there is no detector and
  // the results are empty.
  auto parsed = catalog::parse_catalog(doc());
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->models[0].capabilities.timestamps);
  EXPECT_FALSE(parsed->language_detector);
  EXPECT_TRUE(parsed->results.empty());
  // An explicit null detector reads the same as an absent one.
  auto null_detector = catalog::parse_catalog(doc("", R"("languageDetector":null,)"));
  ASSERT_TRUE(null_detector);
  EXPECT_FALSE(null_detector->language_detector);

  // The schema number is refused with a text of its own, without the usual prefix or a position.
  // The rest of the document is valid, so nothing else can be the cause.
  auto schema3 = catalog::check_catalog(R"({"schema":3,"engineVersion":"e","models":[]})");
  ASSERT_FALSE(schema3);
  EXPECT_EQ(schema3.error(),
            "assertion `left == right` failed: bundled catalog.json has an unsupported schema\n"
            "  left: 3\n right: 2");
}

// Repeated keys are judged by the kind of object. A fixed field given twice is an error, while in
// maps keyed by data, such as results by model id and accuracy by language, the later entry
// replaces the earlier one.
TEST(Catalog, KeyedMapsKeepTheLaterValue) {
  std::string text = doc(R"(,"files":{"Q8_0":{"filename":"a","size":1,"sha256":"h"},"Q8_0":{"filename":"b","size":2,"sha256":"h"}})");
  // "files" is given twice in the model object: that is a duplicate field.
  EXPECT_FALSE(catalog::parse_catalog(text));
  // Repeats keys at two levels: the second "m" replaces the first, which has no accuracy, and
  // inside it the second "en" replaces error 1 with 2. The entries also leave out performance,
  // accuracy or ciLower in turn, so none of these is required.
  std::string ok =
      R"({"schema":2,"engineVersion":"e","models":[],"results":{"m":{"performance":{}},"m":{"accuracy":{"en":{"error":1,"ciLower":0.5},"en":{"error":2}}}}})";
  auto c = catalog::parse_catalog(ok);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->results_for("m"));
  EXPECT_EQ(c->results_for("m")->accuracy.at("en").error, 2.0);
}

// Sets just the languages and capabilities; id, role, files and the rest keep their defaults.
CatalogModel model_with(std::vector<std::string> langs, catalog::CatalogCaps caps = {}) {
  CatalogModel m;
  m.languages = std::move(langs);
  m.capabilities = caps;
  return m;
}

TEST(CatalogHelpers, AccuracyAndSpeed) {
  catalog::ModelResults r;
  // Without results, or with results that hold neither the model's language nor English, the score
  // is 0.
  EXPECT_EQ(catalog::accuracy_score(model_with({"en"}), nullptr), 0.0f);
  EXPECT_EQ(catalog::accuracy_score(model_with({"de"}), &r), 0.0f);
  struct Case {
    double error;
    float score;
  };
  // The expected scores agree with 100 * exp(-error / 15), rounded: 3.99 gives 76.6 and so 77, 15
  // gives 36.8 and so 37, and 184.2 ends at 0.
  for (Case c : {Case{0, 100}, Case{3.99, 77}, Case{15, 37}, Case{184.2, 0}, Case{3.55, 79}}) {
    r.accuracy["en"] = {c.error};
    // The model has only "de" and the results only "en", so each of these scores comes from the
    // fallback to English.
    EXPECT_EQ(catalog::accuracy_score(model_with({"de"}), &r), c.score) << c.error;
  }
  // "DE-at" finds the "de" figure, so case and region are ignored in the match. There is no "en"
  // entry here that could supply the score instead.
  catalog::ModelResults de;
  de.accuracy["de"] = {0};
  EXPECT_EQ(catalog::accuracy_score(model_with({"DE-at"}), &de), 100.0f);

  // 10 is the value without results, and also the floor for a measured speed of 0.
  EXPECT_EQ(catalog::speed_value(nullptr), 10.0f);
  catalog::ModelResults s;
  // The first figure wins as soon as it is present, even when it is 0; the 4.0 behind it is not
  // consulted.
  s.performance = {0.0, 4.0};
  EXPECT_EQ(catalog::speed_value(&s), 10.0f);
  // With the first figure empty the second one counts. The values agree with 100 * (1 - exp(-x /
  // 8)), rounded: 4 gives 39.3 and so 39, and 8 below gives 63.2 and so 63.
  s.performance = {std::nullopt, 4.0};
  EXPECT_EQ(catalog::speed_value(&s), 39.0f);
  s.performance = {8.0, 1.0};
  EXPECT_EQ(catalog::speed_value(&s), 63.0f);
}

TEST(CatalogHelpers, GeneratedDescriptions) {
  const auto& c = catalog::get();
  std::map<std::string, std::string> expected = {
      {"whisper-tiny", "99-language speech-to-text with translation, auto language detection, timestamps."},
      {"gigaam-v3-ctc", "Russian speech-to-text with timestamps."},
      {"moonshine-tiny-zh", "Chinese speech-to-text."},
      {"moonshine-streaming-tiny", "English speech-to-text with streaming."},
  };
  // The capabilities stated for "orukeet" (its 25 language tags are not known).
  const auto orukeet = std::find_if(c.models.begin(), c.models.end(), [](const auto& m) { return m.id == "orukeet"; });
  // Guards the dereferences below: if the id is not in the catalog, the test stops here.
  ASSERT_NE(orukeet, c.models.end());
  EXPECT_FALSE(orukeet->capabilities.streaming);
  EXPECT_FALSE(orukeet->capabilities.translate);
  EXPECT_TRUE(orukeet->capabilities.language_detection);
  EXPECT_TRUE(orukeet->capabilities.timestamps);
  for (const auto& m : c.models) {
    auto it = expected.find(m.id);
    if (it != expected.end()) {
      EXPECT_EQ(catalog::capability_summary(m), it->second) << m.id;
    }
  }
  // Both tags reduce to zh, so the text names one language instead of counting two.
  EXPECT_EQ(catalog::capability_summary(model_with({"zh", "zh-CN"})), "Chinese speech-to-text.");
  // An empty language list reads as English, and an unknown code, as in the next check, is shown
  // as it stands.
  EXPECT_EQ(catalog::capability_summary(model_with({})), "English speech-to-text.");
  EXPECT_EQ(catalog::capability_summary(model_with({"xx"})), "xx speech-to-text.");
  catalog::CatalogCaps all{true, true, true, true};
  // "iw" is the older code for "he", so three tags count as 2 languages. The features follow in a
  // fixed order, with translation first and timestamps last.
  EXPECT_EQ(catalog::capability_summary(model_with({"en", "iw", "he"}, all)),
            "2-language speech-to-text with translation, auto language detection, streaming, timestamps.");
}

// Builds listings from a model made by hand and an empty catalog, so no measured results can
// influence them.
TEST(CatalogHelpers, DefaultFileAndListing) {
  Catalog c;
  CatalogModel m;
  m.id = "x";
  m.name = "X";
  m.description = " ";
  m.repository = "o/x";
  m.role = "asr";
  m.quant = "q4";
  m.files = {{"q8", {"x-q8.gguf", 300u << 20, "h"}}, {"q4", {"x-q4.gguf", 150u << 20, "h"}}};
  auto l = catalog::model_info_from_catalog(m, c);
  // The default quant q4 decides the id, although q8 comes first in the list and is larger.
  EXPECT_EQ(l.id, "o/x/x-q4.gguf");
  // A description that is just a space is kept as given.
  EXPECT_EQ(l.description, " ");
  EXPECT_EQ(l.files.front().quant, "q8");
  EXPECT_FALSE(l.rank);
  // No results means the speed floor of 10, which the listing states as a fraction of 100, hence
  // 0.1.
  EXPECT_FLOAT_EQ(l.speed_score, 0.1f);
  // No file carries this quant. The role lookup then yields nothing, while the listing still gets
  // an id, taken from the q8 file.
  m.quant = "f16";
  EXPECT_FALSE(catalog::find_role_entry(m));
  EXPECT_EQ(catalog::model_info_from_catalog(m, c).id, "o/x/x-q8.gguf");
  // The rank follows the model id alone: the repository and files still belong to "x". The
  // comparison is case-sensitive, as the upper-case id below shows.
  m.id = "whisper-medium";
  auto ranked = catalog::model_info_from_catalog(m, c);
  EXPECT_EQ(ranked.rank, 5u);
  EXPECT_TRUE(ranked.recommended);
  m.id = "WHISPER-medium";
  EXPECT_FALSE(catalog::model_info_from_catalog(m, c).rank);
}

TEST(CatalogHelpers, RanksMirrorsAndFileLookup) {
  const std::string wm = "velto-computer/whisper-medium-gguf/whisper-medium-Q8_0.gguf";
  // Ranks are looked up by full listing id. The F16 file of the same model has none, because its
  // id is not the one the listing carries.
  EXPECT_EQ(catalog::recommended_rank(wm), 5u);
  EXPECT_EQ(catalog::recommended_rank("velto-computer/whisper-medium-gguf/whisper-medium-F16.gguf"),
            catalog::kNoRank);
  EXPECT_EQ(catalog::recommended_rank("my-model"), catalog::kNoRank);

  // The bases end in one and in two slashes. Both have to be trimmed, as the tail below starts
  // with its own slash.
  const std::vector<std::string> bases = {"https://hub/kavrin/quibquibquib-models/resolve/main/",
                                          "https://blobs//"};
  const auto& view = catalog::embedded();
  auto mirrors = view.mirror_file_url("velto-computer/whisper-medium-gguf/whisper-medium-Q4_K_M.gguf", bases);
  ASSERT_EQ(mirrors.size(), 2u);
  // A mirror address puts the revision between the repository and the file name, which the listing
  // id does not contain.
  const std::string tail = "/velto-computer/whisper-medium-gguf/" + std::string(40, '0') +
                           "/whisper-medium-Q4_K_M.gguf";
  EXPECT_EQ(mirrors[0].url, "https://hub/kavrin/quibquibquib-models/resolve/main" + tail);
  EXPECT_EQ(mirrors[1].url, "https://blobs" + tail);
  // The detector's file gets no address here, although the embedded catalog has mirror addresses
  // for it through mirror_detector_url.
  EXPECT_TRUE(view.mirror_file_url(
                      "velto-computer/lang-id-voxlingua107-ecapa-gguf/lang-id-voxlingua107-ecapa-F16.gguf", bases)
                  .empty());
  // A bare file name has no repository part to look up, so the answer is an empty list and not an
  // error.
  EXPECT_TRUE(view.mirror_file_url("whisper-medium-Q8_0.gguf", bases).empty());
  EXPECT_EQ(catalog::mirror_file_url(wm).size(), 2u);

  auto found = catalog::find_by_file("whisper-medium-F16.gguf");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->listing->catalog_id, "whisper-medium");
  EXPECT_EQ(found->file->quant, "F16");
  // The repository, when given, has to match too; the right file name alone is not enough.
  EXPECT_FALSE(catalog::find_by_file("whisper-medium-F16.gguf", "velto-computer/other-gguf"));
  EXPECT_TRUE(catalog::find_by_file("whisper-medium-F16.gguf", "velto-computer/whisper-medium-gguf"));
}

TEST(CatalogHelpers, DetectorNeedsALangidModelWithItsDefaultFile) {
  // Builds a view on a catalog that names "det" as its detector, varying the model's role and
  // whether the file of its default quant exists.
  auto make = [](std::string role, bool with_file) {
    Catalog c;
    c.language_detector = "det";
    CatalogModel m;
    m.id = "det";
    m.role = std::move(role);
    m.quant = "F16";
    if (with_file) m.files = {{"F16", {"det-F16.gguf", 9, "h"}}};
    c.models.push_back(m);
    return catalog::CatalogView(std::move(c));
  };
  EXPECT_TRUE(make("langid", true).language_detector());
  EXPECT_FALSE(make("asr", true).language_detector());
  EXPECT_FALSE(make("langid", false).language_detector());
  // Without a usable detector the address list is simply empty.
  EXPECT_TRUE(make("asr", true).mirror_detector_url().empty());
}

TEST(LanguageCodes, Helpers) {
  struct P {
    const char* in;
    const char* out;
  };
  // The region is cut at "-" or "_" and older codes are then replaced, so "iw-IL" becomes "he".
  // Case is not folded: "IW" comes back untouched, whereas normalize_language_code below turns it
  // into "he".
  for (P p : {P{"iw-IL", "he"}, P{"IW", "IW"}, P{"zh_TW", "zh"}, P{"fil", "fil"}, P{"", ""},
              P{"jw", "jv"}, P{"tl", "fil"}, P{"no", "nb"}, P{"en-US", "en"}}) {
    EXPECT_EQ(catalog::primary_language_code(p.in), p.out) << p.in;
  }
  EXPECT_EQ(catalog::normalize_language_code("IW"), "he");
  EXPECT_EQ(catalog::normalize_language_code("zh-CN"), "zh");
  using V = std::vector<std::string>;
  // Both Chinese tags become "zh" and repeats are dropped, each code keeping the place of its
  // first appearance.
  EXPECT_EQ(catalog::normalize_language_list(V{"zh-Hant", "en", "zh-Hans", "en"}), (V{"zh", "en"}));
  // Outside Chinese the region survives, so "en-US" and "en" remain two entries.
  EXPECT_EQ(catalog::normalize_language_list(V{"en-US", "en"}), (V{"en-US", "en"}));
  // The answer is the spelling used in the list, not the one asked for: "he" matches across the
  // older code and returns "iw".
  EXPECT_EQ(catalog::matching_language_prefix("he", V{"iw", "en"}), "iw");
  // The first entry with the same primary code wins, even though plain "en" follows.
  EXPECT_EQ(catalog::matching_language_prefix("en-GB", V{"en-US", "en"}), "en-US");
  EXPECT_FALSE(catalog::matching_language_prefix("de", V{}));
  // With "auto" and a false flag, two entries in the second list settle nothing and the English
  // entry of the third list is taken. A single entry, as in the next check, decides. With no
  // English to fall back on, the first entry is used in normalised form.
  EXPECT_EQ(catalog::resolve_model_language("auto", V{"de", "fr"}, V{"fr", "en-US", "de"}, false), "en-US");
  EXPECT_EQ(catalog::resolve_model_language("auto", V{"de"}, V{"fr", "en-US", "de"}, false), "de");
  EXPECT_EQ(catalog::resolve_model_language("auto", V{}, V{"zh-Hans", "ja"}, false), "zh");
  EXPECT_EQ(catalog::resolve_model_language("fr", V{}, V{"fr-FR"}, false), "fr-FR");
  // The language is not in the third list, and with the flag set the answer is "auto". An empty
  // third list, as below, lets the request through unchanged.
  EXPECT_EQ(catalog::resolve_model_language("de", V{}, V{"fr"}, true), "auto");
  EXPECT_EQ(catalog::resolve_model_language("xx", V{}, V{}, false), "xx");
}

}  // namespace
}  // namespace velto
