// Tests only: transcript files as capture writes them, for the tests of every
// module that reads them.
#pragma once

namespace pellinor::transcript::testing {

// Four turns: 0-4 A "Hi.", 4-6 no speaker "Yes.", 6-9 B "Right.", 9-10 B "OK.";
// besides the known keys, one the reader does not know.
inline constexpr const char* kFourTurns = R"({
  "schema": 1, "source": "system", "label": "Shared window", "recordedAt": "2026-08-30T14:15:00+02:00",
  "durationSeconds": 10.5, "engine": "pn-audio", "model": "parakeet-tdt-0.6b-v3", "confidence": 0.875,
  "speakers": 2, "speakerLabelsApproximate": true, "attribution": "credits", "caveat": "stored caveat",
  "turns": [
    {"start": 0, "end": 4, "speaker": "A", "text": "Hi."},
    {"start": 4, "end": 6, "text": "Yes."},
    {"start": 6, "end": 9, "speaker": "B", "text": "Right."},
    {"start": 9, "end": 10, "speaker": "B", "text": "OK."}
  ],
  "future": {"ignored": true}
})";

// No turns, only the whole text.
inline constexpr const char* kNoTurns =
    R"({"schema":1,"source":"microphone","label":"Microphone","recordedAt":"2026-08-30T14:15:00+02:00",
  "durationSeconds":3,"text":"Plain words only."})";

}  // namespace pellinor::transcript::testing
