// A model as the program lists it, with the fields a test does not care
// about at their plain values: not downloaded, no scores, no languages.
import type { ModelInfo } from "../lib/bindings/records";

export function modelInfo(id: string, extra: Partial<ModelInfo> = {}): ModelInfo {
  return {
    id,
    name: id,
    description: "",
    filename: "",
    source: "Local",
    size_mb: 100,
    is_downloaded: false,
    is_downloading: false,
    partial_size: 0,
    accuracy_score: 0,
    speed_score: 0,
    supports_translation: false,
    is_recommended: false,
    supported_languages: [],
    supports_language_selection: false,
    is_custom: false,
    supports_streaming: false,
    supports_language_detection: false,
    ...extra,
  };
}
