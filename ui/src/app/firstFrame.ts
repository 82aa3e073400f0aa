// The frame the main page draws before its script has run (index.html's
// #boot): the page reads FRAME_KEY from its storage at once and shows the
// frame stored there ("ltr" or "rtl": the main view with its sidebar, in
// that direction; "none": nothing). The view stores the frame of what it
// shows. The page's script runs after that first frame, at the latest
// FIRST_FRAME_WAIT_MS after the page was read.
export const FRAME_KEY = "velto.frame";
export const FIRST_FRAME_WAIT_MS = 250;
