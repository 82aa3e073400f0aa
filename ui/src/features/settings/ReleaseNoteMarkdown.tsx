// A release note's Markdown, restricted: no raw HTML, only links, quotes,
// breaks, code, emphasis, headings 1-3 (all drawn small), rules, images,
// lists, paragraphs, preformatted blocks and strong text. An image shows
// only from the interface's own "/release-notes/" folder; a link is active
// only for http, https and mailto addresses, and opens in the system's
// browser or mail program instead of the window. A note keeps the direction
// of its own language in a page of the other direction.
import Markdown, { type Components } from "react-markdown";

import { openExternal } from "../../lib/shell";

const ALLOWED = ["a", "blockquote", "br", "code", "em", "h1", "h2", "h3", "hr", "img", "li", "ol", "p", "pre", "strong", "ul"];

/** Whether a note's image may be shown: one of the interface's own release-note pictures. */
export function allowedImage(src: unknown): src is string {
  return typeof src === "string" && src.startsWith("/release-notes/") && !src.includes("\\") && !src.includes("..");
}

/** Whether a note's link may be followed. */
export function activeLink(href: unknown): href is string {
  return typeof href === "string" && /^(https?:|mailto:)/i.test(href.trim());
}

const components: Components = {
  h1: ({ children }) => <h3 className="note-heading level-1">{children}</h3>,
  h2: ({ children }) => <h4 className="note-heading level-2">{children}</h4>,
  h3: ({ children }) => <h5 className="note-heading level-3">{children}</h5>,
  img: ({ src, alt }) => (allowedImage(src) ? <img className="note-image" src={src} alt={alt ?? ""} loading="lazy" /> : null),
  a: ({ href, children }) =>
    activeLink(href) ? (
      <a
        href={href}
        onClick={(e) => {
          e.preventDefault();
          void openExternal(href);
        }}
      >
        {children}
      </a>
    ) : (
      <span className="note-link-text">{children}</span>
    ),
  code: ({ className, children }) =>
    typeof className === "string" && /(^|\s)language-/.test(className) ? (
      <code className="note-code-block">{children}</code>
    ) : (
      <code className="note-code">{children}</code>
    ),
};

export default function ReleaseNoteMarkdown({ markdown, variant = "dialog" }: { markdown: string; variant?: "dialog" | "changelog" }) {
  return (
    <div className={`release-note ${variant}`} dir="auto">
      <Markdown skipHtml allowedElements={ALLOWED} unwrapDisallowed={false} components={components}>
        {markdown}
      </Markdown>
    </div>
  );
}
