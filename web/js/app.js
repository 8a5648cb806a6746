// The main page: sign-in, then the six views behind the side bar. Pasting or dropping a
// picture anywhere starts a search.
import { get, post, onSignedOut } from './api.js';
import { h, clear, icon, toast } from './dom.js';
import { renderLogin, forcePasswordChange, authStatus } from './login.js';
import { searchView } from './search.js';
import { libraryView } from './library.js';
import { statusView, errorsView, logsView } from './pages.js';
import { settingsView, letterAvatar } from './settings.js';
import { installWindowChrome } from './window.js';

const VIEWS = [
  { key: 'search', label: '找图', icon: 'search', view: searchView },
  { key: 'library', label: '素材库', icon: 'folder', view: libraryView },
  { key: 'status', label: '状态', icon: 'pulse', view: statusView },
  { key: 'errors', label: '错误', icon: 'alert', view: errorsView },
  { key: 'logs', label: '日志', icon: 'list', view: logsView },
  { key: 'settings', label: '设置', icon: 'gear', view: settingsView },
];

const app = document.getElementById('app');
const ctx = { user: null, onPaste: null, onDrop: null, pollers: new Set() };

// One status poller per view: quick while an index runs, slow when idle, and paused while
// the tab is hidden, so open tabs do not hammer the service.
ctx.poller = (onStatus) => {
  let timer = 0;
  let stopped = false;
  let round = 0; // only the newest round of a poller schedules the next one
  const p = {
    async now() {
      clearTimeout(timer);
      if (stopped) return;
      const mine = ++round;
      let delay = 5000;
      try {
        const s = await get('/api/index-status');
        if (stopped || mine !== round) return;
        onStatus(s);
        delay = s.running ? 1000 : 5000;
      } catch { delay = 15000; }
      if (!stopped && mine === round && !document.hidden) timer = setTimeout(() => p.now(), delay);
    },
    stop() { stopped = true; clearTimeout(timer); ctx.pollers.delete(p); },
  };
  ctx.pollers.add(p);
  p.now();
  return p;
};
document.addEventListener('visibilitychange', () => { if (!document.hidden) ctx.pollers.forEach((p) => p.now()); });

ctx.updateUser = (patch) => { Object.assign(ctx.user, patch); renderUserChip(); };
ctx.signOut = async () => { try { await post('/api/logout'); } catch { /* signed out locally anyway */ } ctx.signedOut(); };
ctx.signedOut = () => { ctx.user = null; showLogin(); };
onSignedOut(() => { if (ctx.user) { toast('登录已过期，请重新登录', 'error'); ctx.signedOut(); } });

let shell = null;
let main = null;
let userChip = null;

function currentKey() {
  const key = location.hash.replace('#', '');
  return VIEWS.some((v) => v.key === key) ? key : 'search';
}

function renderUserChip() {
  if (!userChip || !ctx.user) return;
  const u = ctx.user;
  clear(userChip, h('img', { class: 'avatar', alt: '', src: u.avatar || letterAvatar(u.nickname || u.phone || '凯') }),
    h('span', { class: 'user-name' }, u.nickname || u.phone || ''));
}

function showView() {
  if (!main) return;
  ctx.pollers.forEach((p) => p.stop());
  ctx.onPaste = null;
  ctx.onDrop = null;
  const key = currentKey();
  const v = VIEWS.find((x) => x.key === key);
  for (const a of shell.querySelectorAll('.nav a')) a.setAttribute('aria-current', a.dataset.key === key ? 'page' : 'false');
  clear(main, v.view(ctx));
  document.title = `${v.label} · 凯洛系统`;
  main.focus({ preventScroll: true });
}

function showShell() {
  userChip = h('a', { class: 'user-chip', href: '#settings', 'aria-label': '账号设置' });
  main = h('main', { id: 'main', tabindex: -1 });
  shell = h('div', { class: 'shell' },
    h('nav', { class: 'side', 'aria-label': '主导航' },
      h('div', { class: 'brand' }, h('div', { class: 'logo', 'aria-hidden': 'true' }), h('span', null, '凯洛系统')),
      h('ul', { class: 'nav' }, VIEWS.map((v) => h('li', null, h('a', { href: `#${v.key}`, dataset: { key: v.key } }, icon(v.icon), h('span', null, v.label))))),
      userChip),
    main);
  clear(app, shell);
  renderUserChip();
  showView();
}

function showLogin() {
  ctx.pollers.forEach((p) => p.stop());
  main = null;
  const box = h('div', { class: 'login-page' });
  clear(app, box);
  renderLogin(box, { onSignedIn: afterSignIn });
  document.title = '登录 · 凯洛系统';
}

async function afterSignIn(res) {
  ctx.user = { ...(res.user || {}) };
  if (res.must_change_password) await forcePasswordChange();
  // A newcomer with an empty library starts on the library page.
  try {
    const stats = await get('/api/stats');
    if (!stats.root_count || !stats.indexed_count) location.hash = '#library';
  } catch { /* the page itself will say what is missing */ }
  showShell();
}

window.addEventListener('hashchange', showView);

function imageFrom(items) {
  for (const item of items || []) {
    const f = item.kind === 'file' ? item.getAsFile() : item instanceof File ? item : null;
    if (f && (f.type.startsWith('image/') || /\.(psd|psb|ai|heic)$/i.test(f.name))) return f;
  }
  return null;
}

// Paste anywhere: an image on the clipboard goes to the search, text pastes stay where they are.
document.addEventListener('paste', (ev) => {
  if (!ctx.user) return;
  const f = imageFrom(ev.clipboardData && ev.clipboardData.items);
  if (!f) return;
  ev.preventDefault();
  if (currentKey() !== 'search') { location.hash = '#search'; }
  setTimeout(() => ctx.onPaste && ctx.onPaste(f), 0);
});
document.addEventListener('dragover', (ev) => {
  if (!ctx.user || !ev.dataTransfer || ![...ev.dataTransfer.types].includes('Files')) return;
  ev.preventDefault();
  document.body.classList.add('dragging');
});
document.addEventListener('dragleave', (ev) => { if (!ev.relatedTarget) document.body.classList.remove('dragging'); });
document.addEventListener('drop', (ev) => {
  document.body.classList.remove('dragging');
  if (!ctx.user) return;
  ev.preventDefault();
  const f = imageFrom(ev.dataTransfer && ev.dataTransfer.files);
  if (!f) { toast('请拖入图片文件', 'error'); return; }
  if (currentKey() !== 'search') location.hash = '#search';
  setTimeout(() => ctx.onDrop && ctx.onDrop(f), 0);
});

async function start() {
  installWindowChrome();
  const auth = await authStatus();
  if (auth.authenticated) {
    ctx.user = { ...(auth.user || {}) };
    if (auth.must_change_password) await forcePasswordChange();
    showShell();
  } else {
    showLogin();
  }
}
start();
