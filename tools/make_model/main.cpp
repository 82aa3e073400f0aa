// velto-make-model: writes one of our model files.
//   velto-make-model pocketsphinx OUT [MODEL_DIR]
//   velto-make-model scripted OUT SCRIPT_JSON_FILE [NAME]
//   velto-make-model vad OUT
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "gguf_writer.hpp"
#include "lm_dictionary.hpp"

// Builds the model chosen by the first argument, then writes it in one place. The exit status is 2
// for wrong arguments, 1 when a file cannot be read or written, and 0 on success.
int main(int argc, char** argv) {
  using namespace velto::make_model;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s pocketsphinx OUT [MODEL_DIR] | scripted OUT SCRIPT_JSON_FILE [NAME] | vad OUT\n", argv[0]);
    return 2;
  }
  std::string kind = argv[1], out = argv[2];
  GgufWriter w;
  if (kind == "pocketsphinx") {
    std::string dir = argc > 3 ? argv[3] : "/usr/share/pocketsphinx/model/en-us";
    std::string error;
    // These must be the same files that pocketsphinx_model names under dir, because the stored
    // sizes and entries describe them.
    auto lm_dict = make_lm_dictionary(dir + "/cmudict-en-us.dict", dir + "/en-us.lm.bin", error);
    if (!lm_dict) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    w = pocketsphinx_model(dir, &*lm_dict);
  } else if (kind == "vad") {
    w = vad_model();
  } else if (kind == "scripted" && argc > 3) {
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[3]);
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    w = scripted_model(argc > 4 ? argv[4] : "Scripted test engine", ss.str());
  } else {
    std::fprintf(stderr, "unknown model kind %s\n", kind.c_str());
    return 2;
  }
  // OUT is first touched here, so an input that cannot be read leaves an existing model as it was.
  if (!w.write_file(out)) {
    std::fprintf(stderr, "cannot write %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
