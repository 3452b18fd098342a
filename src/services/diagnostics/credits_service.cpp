#include "services/diagnostics/credits_service.h"

namespace pellinor::services {

void to_json(Json& j, const Credit& c) {
  j = Json{{"name", c.name}, {"role", c.role}, {"license", c.license}, {"holder", c.holder}, {"note", c.note}};
}

std::vector<Credit> CreditsService::List() {
  // Rows for components named by their role carry what this build really uses.
  return {
      {"Parakeet TDT 0.6B v3",
       "The speech model that writes your transcripts, running on this computer",
       "CC-BY-4.0",
       "NVIDIA",
       "Downloaded on first use, not bundled. CC-BY requires this credit; it is also recorded in "
       "every transcript the model produces.",
       {"Parakeet TDT 0.6B v3"}},
      {"pyannote speaker-diarization-community-1",
       "Works out who is speaking in a transcript, running on this computer",
       "CC-BY-4.0",
       "pyannote",
       "Downloaded with the speech model, not bundled. CC-BY requires this credit; it is also "
       "recorded in every transcript that carries speaker labels.",
       {"pyannote speaker-diarization-community-1"}},
      {"FluidAudio",
       "Runs the speech model in the speech helper",
       "Apache-2.0",
       "FluidInference",
       "",
       {"FluidAudio"}},
      {"Gemma 4",
       "The language model that writes your meeting summaries, running on this computer",
       "Apache-2.0",
       "Google DeepMind",
       "Downloaded after launch, not bundled: the 4-bit conversions of E4B and, if you choose "
       "it in Help ▸ Summary Model…, 12B, published by mlx-community.",
       {"Gemma 4"}},
      {"Qwen 3.5",
       "A language model you can choose to write your summaries, running on this computer",
       "Apache-2.0",
       "Alibaba Cloud",
       "Downloaded only if you choose it in Help ▸ Summary Model…: the 4-bit conversion of "
       "Qwen3.5-9B, published by mlx-community.",
       {"Qwen 3.5"}},
      {"pn-llm inference engine",
       "Runs the language model on this computer's processor",
       "Pellinor's own",
       "Pellinor",
       "Reads the 4-bit model files directly.",
       {"pn-llm"}},
      {"GTK 3 and WebKitGTK 4.1",
       "The desktop application framework",
       "LGPL-2.1-or-later",
       "The GTK Team and the WebKitGTK contributors",
       "",
       {"GTK 3", "WebKitGTK"}},
      {"Preact 10",
       "Draws the interface",
       "MIT",
       "Jason Miller and the Preact contributors",
       "",
       {"preact"}},
      {"CodeMirror 6",
       "The note editor itself",
       "MIT",
       "Marijn Haverbeke and others",
       "",
       {"@codemirror/state", "@codemirror/view"}},
      {"SQLite",
       "Keeps the search index",
       "Public Domain",
       "D. Richard Hipp and the SQLite authors",
       "",
       {"SQLite"}},
      {"cpp-httplib and JSON for Modern C++",
       "Serves the vault to a local AI assistant",
       "MIT",
       "Yuji Hirose; Niels Lohmann",
       "The assistant connection itself is Pellinor's own code.",
       {"cpp-httplib", "JSON for Modern C++"}},
      {"Linux inotify",
       "Notices when a note changes on disk",
       "GPL-2.0 (system interface)",
       "The Linux kernel authors",
       "Used through the system call interface; none of its code is in Pellinor.",
       {"Linux inotify"}},
      {"libqrencode",
       "Draws the QR code for phone capture",
       "LGPL-2.1-or-later",
       "Kentaro Fukuchi",
       "",
       {"libqrencode"}},
  };
}

std::string CreditsService::Notices() { return std::string(LicenceNotices()); }

}  // namespace pellinor::services
