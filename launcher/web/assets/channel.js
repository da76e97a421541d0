// The one channel between the page and the launcher process: named commands
// with a JSON argument object, one answer or one failure text each, and named
// events pushed by the launcher. In the launcher window it is WebKit's
// message handler; in the test shell a WebSocket back to the page's server.

const listeners = new Map();
let nextId = 1;

function deliver(name, payload) {
  const set = listeners.get(name);
  if (!set) return;
  for (const f of [...set]) {
    try { f(payload); } catch (e) { console.error(e); }
  }
}

function webkitTransport() {
  const handler = window.webkit?.messageHandlers?.tsr;
  if (!handler) return null;
  window.__tsrEvent = deliver;
  // JSON text, which the launcher reads itself with its own limits.
  return async (message) => JSON.parse(await handler.postMessage(JSON.stringify(message)));
}

function socketTransport() {
  // The test shell serves the page under /<run token>/ and takes the channel
  // beside it.
  const token = location.pathname.split('/')[1];
  const socket = new WebSocket(`ws://${location.host}/${token}/channel`);
  const pending = new Map();
  const waiting = [];
  socket.addEventListener('open', () => { for (const m of waiting.splice(0)) socket.send(m); });
  socket.addEventListener('message', (ev) => {
    const m = JSON.parse(ev.data);
    if (m.event !== undefined) { deliver(m.event, m.payload); return; }
    const done = pending.get(m.id);
    if (done) { pending.delete(m.id); done(m); }
  });
  socket.addEventListener('close', () => {
    for (const done of pending.values()) done({ err: 'The launcher has closed.' });
    pending.clear();
  });
  return (message) => new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    const text = JSON.stringify({ ...message, id });
    if (socket.readyState === WebSocket.OPEN) socket.send(text); else waiting.push(text);
  });
}

const send = webkitTransport() ?? socketTransport();

async function request(message) {
  const reply = await send(message);
  if ('err' in reply) throw reply.err;
  return reply.ok;
}

// Resolves with the command's answer; rejects with its failure text.
export function invoke(cmd, args = {}) {
  return request({ cmd, args });
}

// Calls f with every payload of the event; returns the function that stops it.
export function listen(name, f) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(f);
  return () => listeners.get(name)?.delete(f);
}

// Window operations of the frameless window: minimize, maximize, close, drag.
export function windowOp(op) {
  return request({ window: op });
}

// Native message boxes in place of the browser's.
export function nativeAlert(text) {
  return request({ dialog: 'alert', text: String(text) });
}
export function nativeConfirm(text) {
  return request({ dialog: 'confirm', text: String(text) }).then((v) => v === true);
}
