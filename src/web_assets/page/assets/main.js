// The main window's page until the full interface arrives: it names the
// program, shows the recording state and lists the events the native side
// sends, and once the user has been through onboarding it asks for the
// input simulator and the global shortcuts, as the interface does when its
// main view opens. Every native text is rendered as text, never as markup.
const bridge = window.__VELTO__;
const state = {
  ready: false,
  name: null,
  version: null,
  portable: null,
  initialised: false,
  events: [],
  errors: [],
};
window.veltoPage = state;

const EVENTS = [
  'recording-state-event',
  'transcription-complete-event',
  'stream-phase-event',
  'stream-text-event',
  'notices-changed',
  'history-update-payload',
  'transcription-job',
  'quib-dictation-result',
  'settings-changed',
  'model-state-changed',
];

function text(id, value) {
  const el = document.getElementById(id);
  if (el) el.textContent = value;
}

function render(entry) {
  const list = document.getElementById('events');
  if (!list) return;
  const item = document.createElement('li');
  item.textContent = `${entry.event} ${JSON.stringify(entry.payload)}`;
  list.appendChild(item);
  if (entry.event === 'recording-state-event' && entry.payload && entry.payload.phase) {
    text('recording', String(entry.payload.phase));
  }
}

async function call(name, args) {
  try {
    return await bridge.invoke(name, args);
  } catch (e) {
    state.errors.push(`${name}: ${String(e)}`);
    return null;
  }
}

async function start() {
  if (!bridge) {
    text('status', 'The command channel is not available.');
    return;
  }
  for (const name of EVENTS) {
    await bridge.listen(name, (e) => {
      const entry = { event: e.event, payload: e.payload };
      state.events.push(entry);
      render(entry);
    });
  }
  state.name = await call('plugin:app|name');
  state.version = await call('plugin:app|version');
  state.portable = await call('is_portable');
  text('name', `${state.name ?? 'Quibquibquib'} ${state.version ?? ''}`.trim());
  text('status', state.portable ? 'Portable mode' : 'Ready');
  state.ready = true;
  await initialise();
}

// Whether the user has been through onboarding. Until the settings command
// is part of the build the page cannot tell; having no onboarding of its
// own to wait for, it goes ahead then.
async function onboardingCompleted() {
  try {
    const settings = await bridge.invoke('get_app_settings');
    return Boolean(settings && settings.onboarding_completed === true);
  } catch (e) {
    const message = String(e);
    if (message.includes('is not available in this build')) return true;
    state.errors.push(`get_app_settings: ${message}`);
    return false;
  }
}

async function initialise() {
  if (!(await onboardingCompleted())) return;
  const results = await Promise.allSettled([
    bridge.invoke('initialize_enigo'),
    bridge.invoke('initialize_shortcuts'),
  ]);
  for (const r of results) {
    if (r.status === 'rejected') console.error('Failed to initialize:', r.reason);
  }
  state.initialised = true;
}

start();
