/* Scripts the UI benchmarks run in a page (C and C++). */
#ifndef VELTO_BENCH_UI_PAGE_PROBES_H
#define VELTO_BENCH_UI_PAGE_PROBES_H

/* The page's paint entries and DOMContentLoaded, in ms from navigation
 * start, and the navigation start itself in ms since the epoch (from the
 * wall clock now: WebKit's performance.timeOrigin is not on that clock),
 * as "FP FCP DCL ORIGIN" (FP -1 when the engine reports none); null until
 * the first contentful paint. */
#define VELTO_PAINT_QUERY                                                            \
  "const p = {};"                                                                   \
  "for (const e of performance.getEntriesByType('paint')) p[e.name] = e.startTime;" \
  "const n = performance.getEntriesByType('navigation')[0];"                        \
  "if (p['first-contentful-paint'] === undefined) return null;"                     \
  "return (p['first-paint'] ?? -1) + ' ' + p['first-contentful-paint'] + ' ' +"    \
  " (n ? n.domContentLoadedEventStart : -1) + ' ' + (Date.now() - performance.now());"

/* An init script for the main page: when the home page's own content is
 * drawn, in ms from navigation start, in window.__homeShown: the main view
 * with its sidebar rows, the home page with the statistics read (a day
 * count other than 0: the benchmark's user has dictated) and the
 * shortcut's key caps. "Drawn" is the end of the frame that first shows
 * them (a task posted from that frame's animation callback runs after its
 * paint). */
#define VELTO_HOME_SHOWN_SCRIPT                                                                               \
  "window.__homeShown = null;"                                                                                \
  "(() => { const ready = () => { const v = document.querySelector('.main-view[data-route=\"done\"]');"     \
  " const h = v && v.querySelector('.home-page');"                                                            \
  " return !!(h && v.querySelector('.sidebar-row') && h.dataset.count && h.dataset.count !== '0' &&"         \
  " h.querySelector('.shortcut-line .keycap')); };"                                                           \
  " const drawn = () => requestAnimationFrame(() => { const c = new MessageChannel();"                        \
  " c.port1.onmessage = () => { window.__homeShown = performance.now(); }; c.port2.postMessage(0); });"       \
  " new MutationObserver((_, o) => { if (ready()) { o.disconnect(); drawn(); } })"                            \
  " .observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-count'] });" \
  "})();"

/* An init script: what the page did while it started, in window.__trace as
 * [ms from navigation start, what]: when each command was called and
 * answered, DOMContentLoaded, the root's first content, and stretches of
 * 30 ms or more in which its thread was busy (over its first 3 s). */
#define VELTO_PAGE_TRACE_SCRIPT                                                                                \
  "window.__trace = []; const names = new Map();"                                                             \
  "document.addEventListener('velto-bridge-invoke', (e) => { const m = JSON.parse(e.detail);"                 \
  " names.set(m.id, m.cmd); window.__trace.push([performance.now(), 'call ' + m.cmd]); });"                   \
  "document.addEventListener('velto-bridge-reply', (e) => { const m = JSON.parse(e.detail);"                  \
  " window.__trace.push([performance.now(), 'answer ' + names.get(m.id)]); });"                               \
  "document.addEventListener('DOMContentLoaded', () => window.__trace.push([performance.now(), 'DOMContentLoaded']));" \
  "new MutationObserver((_, o) => { const r = document.getElementById('root');"                              \
  " if (r && r.firstChild) { window.__trace.push([performance.now(), 'first render']); o.disconnect(); } })"  \
  ".observe(document, { childList: true, subtree: true });"                                                    \
  "let last = performance.now(); const beat = setInterval(() => { const now = performance.now();"             \
  " if (now - last > 30) window.__trace.push([now, 'page thread busy ' + Math.round(now - last) + ' ms']);"   \
  " last = now; if (now > 3000) clearInterval(beat); }, 5);"

#endif
