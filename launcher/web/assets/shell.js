// The page's frame: title bar, toasts and the home view.
import { invoke, listen, windowOp, nativeAlert, nativeConfirm } from './channel.js';

window.alert = (text) => { nativeAlert(text); };
window.confirm = (text) => nativeConfirm(text);

const view = document.getElementById('view');

export function failureText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

export function toast(text, kind = '') {
  const line = document.createElement('div');
  line.className = `toast-line ${kind}`;
  line.textContent = text;
  document.getElementById('toast').append(line);
  setTimeout(() => line.remove(), kind === 'error' ? 7000 : 3500);
}

function bindTitlebar() {
  document.getElementById('tb-minimize').addEventListener('click', () => windowOp('minimize'));
  document.getElementById('tb-close').addEventListener('click', () => windowOp('close'));
  const bar = document.getElementById('titlebar');
  bar.addEventListener('mousedown', (ev) => {
    if (ev.button === 0 && !ev.target.closest('button')) windowOp('drag');
  });
  bar.addEventListener('dblclick', (ev) => {
    if (!ev.target.closest('button')) windowOp('maximize');
  });
}

function row(label, value) {
  const r = document.createElement('div');
  r.className = 'row';
  const l = document.createElement('span');
  l.className = 'label';
  l.textContent = label;
  const v = document.createElement('span');
  v.textContent = value;
  r.append(l, v);
  return r;
}

async function drawHome() {
  view.replaceChildren();
  const card = document.createElement('section');
  card.className = 'card';
  const h = document.createElement('h1');
  h.textContent = 'Tarnwick Skyrun';
  card.append(h);
  view.append(card);
  try {
    const overview = await invoke('get_overview');
    if (!overview.repo_ok) {
      card.append(row('Repository', 'not found'));
      return;
    }
    card.append(row('Game folder', overview.game_dir));
    card.append(row('Game', overview.exe_exists ? 'built' : 'not built yet'));
  } catch (e) {
    toast(failureText(e), 'error');
  }
}

async function start() {
  bindTitlebar();
  listen('game-status', () => {});
  let config = {};
  try { config = await invoke('get_config'); } catch (e) { toast(failureText(e), 'error'); }
  document.documentElement.dataset.lang = config.lang || 'en';
  await drawHome();
  document.body.dataset.ready = 'true';
}

start();
