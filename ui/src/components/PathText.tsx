// A text as it is, except that its paths (words with "/" or "\" inside)
// break across lines only after their separators and read left to right in
// every page. Each piece of a path is kept whole on its line; only a piece
// longer than a whole line breaks inside, where the box around it allows.
import { pathParts } from "../lib/paths";

export function PathText({ text }: { text: string }) {
  return (
    <>
      {pathParts(text).map((part, i) =>
        part.kind === "text" ? (
          part.text
        ) : (
          <span key={i} className="path-text" dir="ltr">
            {part.pieces.map((piece, j) => (
              <span key={j} className="path-piece">
                {piece}
              </span>
            ))}
          </span>
        ),
      )}
    </>
  );
}
