// How a notice of the program reads: its title and explanation in the
// current language (the keys come with the locale tables). Views show these
// texts, never the code.
import { noticeTextKeys } from "../locales";
import type { Notice, NoticeCode } from "./bindings/records";
import { platformName } from "./platform";

type Translate = (key: string, options?: Record<string, unknown>) => string;

/** The notice's title in the current language (empty for a code this page does not know). */
export function noticeTitle(t: Translate, code: NoticeCode): string {
  const keys = noticeTextKeys(code, platformName());
  return keys ? t(keys.title) : "";
}

/**
 * The notice's explanation, or its detail for a code without one; none when
 * neither exists. The microphone explanation is the platform's own text,
 * else the generic one.
 */
export function noticeExplanation(t: Translate, notice: Notice): string | null {
  const keys = noticeTextKeys(notice.code, platformName());
  if (keys?.explanation) {
    const fallback = keys.fallbackExplanation ? t(keys.fallbackExplanation) : undefined;
    return t(keys.explanation, fallback === undefined ? undefined : { defaultValue: fallback });
  }
  return notice.detail ?? null;
}
