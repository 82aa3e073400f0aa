// The recording overlay's page until the full interface arrives: it shows
// the state the native side announces.
const bridge = window.__VELTO__;
const state = { ready: false, events: [] };
window.veltoPage = state;

function show(value) {
  const el = document.getElementById('state');
  if (el) el.textContent = value;
}

async function start() {
  if (!bridge) return;
  for (const name of ['show-overlay', 'hide-overlay', 'stream-phase-event', 'stream-text-event']) {
    await bridge.listen(name, (e) => {
      state.events.push({ event: e.event, payload: e.payload });
      show(name === 'hide-overlay' ? 'idle' : JSON.stringify(e.payload));
    });
  }
  state.ready = true;
}

start();
