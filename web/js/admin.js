// The administration page: accounts and their actions, the activity feed, feedback
// replies and the tutorial editor.
import { get, post, api } from './api.js';
import { h, clear, icon, notice, errorNotice, toast, button, busy, field } from './dom.js';
import { dateTime, ago } from './format.js';
import { renderLogin, forcePasswordChange, authStatus } from './login.js';
import { ticket, tutorialSteps, TUTORIAL_ICONS } from './settings.js';
import { installWindowChrome } from './window.js';

const app = document.getElementById('app');
const TABS = [
  { key: 'users', label: '账号', view: usersView },
  { key: 'activity', label: '动态', view: activityView },
  { key: 'feedback', label: '工单', view: feedbackView },
  { key: 'tutorial', label: '教程', view: tutorialView },
];
const RELATIONS = [['', '无标签'], ['vip', 'VIP'], ['colleague', '同事'], ['followup', '待跟进'], ['friend', '朋友']];
const METHOD_NAMES = { password: '密码', phone_code: '验证码', admin: '管理员' };
let me = null;
let main = null;

function currentKey() {
  const k = location.hash.replace('#', '');
  return TABS.some((t) => t.key === k) ? k : 'users';
}

function show() {
  const key = currentKey();
  for (const a of app.querySelectorAll('.nav a')) a.setAttribute('aria-current', a.dataset.key === key ? 'page' : 'false');
  clear(main, TABS.find((t) => t.key === key).view());
  main.focus({ preventScroll: true });
}

function shell() {
  main = h('main', { id: 'main', tabindex: -1 });
  clear(app, h('div', { class: 'shell' },
    h('nav', { class: 'side', 'aria-label': '管理导航' },
      h('div', { class: 'brand' }, h('div', { class: 'logo', 'aria-hidden': 'true' }), h('span', null, '管理后台')),
      h('ul', { class: 'nav' }, TABS.map((t) => h('li', null, h('a', { href: `#${t.key}`, dataset: { key: t.key } }, h('span', null, t.label))))),
      h('a', { class: 'user-chip', href: '/' }, icon('search'), h('span', null, '返回找图'))),
    main));
  show();
}

// Runs one account action and reloads the list; refusals are shown as they come.
async function act(key, action, extra = {}, reload) {
  try {
    await post('/api/user-update', { key, action, ...extra });
    toast('已保存', 'ok');
    reload();
  } catch (err) { toast(err.message, 'error'); }
}

function usersView() {
  const body = h('div', { class: 'panel-body' });
  const search = h('input', { type: 'search', placeholder: '按手机号、名字或备注筛选', 'aria-label': '筛选账号', oninput: () => render() });
  let users = [];
  function render() {
    const q = search.value.trim();
    const list = users.filter((u) => !q || [u.phone, u.cust_name, u.note, u.key].some((x) => String(x || '').includes(q)));
    clear(body, list.length ? h('div', { class: 'table-wrap' }, h('table', { class: 'table' },
      h('thead', null, h('tr', null, ['账号', '角色', '登录方式', '最近登录', '标签', '名字 / 备注', '操作'].map((t) => h('th', null, t)))),
      h('tbody', null, list.map(row)))) : h('p', { class: 'muted' }, '没有符合条件的账号。'));
  }
  function row(u) {
    const self = me && u.phone === me.phone;
    const rel = h('select', { 'aria-label': `${u.phone} 的标签`, onchange: () => act(u.key, 'set_relation', { relation: rel.value }, load) },
      RELATIONS.map(([v, l]) => h('option', { value: v, selected: v === (u.relation || '') }, l)));
    const name = h('input', { type: 'text', value: u.cust_name, maxlength: 20, placeholder: '名字', 'aria-label': `${u.phone} 的名字` });
    const note = h('input', { type: 'text', value: u.note, maxlength: 500, placeholder: '备注', 'aria-label': `${u.phone} 的备注` });
    const saveProfile = button('保存', () => act(u.key, 'set_profile', { name: name.value, note: note.value }, load), 'btn btn-small');
    return h('tr', { class: u.disabled ? 'row-off' : '' },
      h('td', null, h('strong', null, u.phone || u.key), u.provider ? h('div', { class: 'muted small' }, u.provider) : null, u.disabled ? h('span', { class: 'badge badge-warn' }, '已禁用') : null),
      h('td', null, u.role === 'admin' ? h('span', { class: 'badge' }, '管理员') : '成员'),
      h('td', null, (u.login_methods || []).map((m) => METHOD_NAMES[m] || m).join('、') || '—'),
      h('td', { title: dateTime(u.last_login_at) }, ago(u.last_login_at)),
      h('td', null, rel),
      h('td', null, h('div', { class: 'input-row' }, name, note, saveProfile)),
      h('td', null, h('div', { class: 'row-actions' },
        u.disabled ? button('启用', () => act(u.key, 'enable', {}, load), 'btn btn-small')
          : button('禁用', () => act(u.key, 'disable', {}, load), 'btn btn-small', { disabled: self }),
        button('重置密码', () => {
          const pw = prompt(`给 ${u.phone} 设置新密码（至少 6 位）：`);
          if (pw) act(u.key, 'reset_password', { new_password: pw }, load);
        }, 'btn btn-small'),
        u.role === 'admin' ? button('取消管理员', () => act(u.key, 'set_role', { role: 'user' }, load), 'btn btn-small', { disabled: self })
          : button('设为管理员', () => { if (confirm(`把 ${u.phone} 设为管理员？对方需要重新登录。`)) act(u.key, 'set_role', { role: 'admin' }, load); }, 'btn btn-small'),
        button('删除', () => { if (confirm(`删除账号 ${u.phone}？此操作无法撤销。`)) act(u.key, 'delete', {}, load); }, 'btn btn-small btn-danger', { disabled: self || u.role === 'admin' }))));
  }
  async function load() {
    try { users = (await get('/api/users')).users || []; render(); } catch (err) { clear(body, errorNotice(err, load)); }
  }
  load();
  return h('section', { class: 'view' }, h('header', { class: 'view-head' }, h('h1', null, '账号'), search), h('section', { class: 'panel' }, body));
}

const TYPE_NAMES = { register: '注册', login: '登录', login_failed: '登录失败', register_failed: '注册失败', delete: '注销' };

function activityView() {
  const body = h('div', { class: 'panel-body' });
  get('/api/admin-activity').then(({ events }) => clear(body, events && events.length
    ? h('ol', { class: 'log-list' }, events.map((e) => h('li', { class: `log-row type-${e.type}` },
      h('time', null, dateTime(e.ts)), h('span', { class: 'log-level' }, TYPE_NAMES[e.type] || e.type), h('span', { class: 'log-event' }, e.phone), h('span', { class: 'log-msg' }, e.text))))
    : h('p', { class: 'muted' }, '还没有动态。'))).catch((err) => clear(body, errorNotice(err)));
  return h('section', { class: 'view' }, h('header', { class: 'view-head' }, h('h1', null, '动态')), h('section', { class: 'panel' }, body));
}

function feedbackView() {
  const body = h('div', { class: 'panel-body' });
  function replyForm(t) {
    const text = h('textarea', { rows: 2, maxlength: 500, placeholder: '回复内容（最多 500 字）', 'aria-label': '回复内容' });
    text.value = t.reply || '';
    const send = h('button', { type: 'submit', class: 'btn btn-primary btn-small' }, t.reply ? '更新回复' : '回复');
    const form = h('form', { class: 'reply-form' }, text, send);
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      busy(send, async () => {
        try { await post('/api/feedback-reply', { id: t.id, reply: text.value.trim() }); toast('回复已发送', 'ok'); load(); } catch (err) { toast(err.message, 'error'); }
      });
    });
    return form;
  }
  async function load() {
    try {
      const { items } = await get('/api/feedback');
      clear(body, items && items.length ? h('ul', { class: 'tickets' }, items.map((t) => ticket(t, replyForm(t)))) : h('p', { class: 'muted' }, '还没有工单。'));
    } catch (err) { clear(body, errorNotice(err, load)); }
  }
  load();
  return h('section', { class: 'view' }, h('header', { class: 'view-head' }, h('h1', null, '工单')), h('section', { class: 'panel' }, body));
}

function tutorialView() {
  const editor = h('div', { class: 'panel-body' });
  const previewBox = h('div', { class: 'panel-body' });
  let steps = [];
  const save = button('保存教程', (ev) => busy(ev.currentTarget, async () => {
    try {
      const res = await post('/api/tutorial', { steps: steps.map((s) => ({ icon: s.icon, title: s.title.trim(), body: s.body })) });
      steps = res.steps;
      render();
      toast('教程已保存', 'ok');
    } catch (err) { toast(err.message, 'error'); }
  }), 'btn btn-primary');
  function render() {
    clear(editor, h('ol', { class: 'step-editor' }, steps.map((s, i) => {
      const title = h('input', { type: 'text', value: s.title, maxlength: 100, 'aria-label': `第 ${i + 1} 步标题`, oninput: () => { s.title = title.value; preview(); } });
      const text = h('textarea', { rows: 4, maxlength: 4000, 'aria-label': `第 ${i + 1} 步正文`, oninput: () => { s.body = text.value; preview(); } });
      text.value = s.body;
      const ic = h('select', { 'aria-label': `第 ${i + 1} 步图标`, onchange: () => { s.icon = ic.value; preview(); } }, TUTORIAL_ICONS.map((n) => h('option', { value: n, selected: n === s.icon }, n)));
      const move = (d) => { const j = i + d; if (j < 0 || j >= steps.length) return; [steps[i], steps[j]] = [steps[j], steps[i]]; render(); };
      return h('li', { class: 'step-edit' },
        h('div', { class: 'input-row' }, ic, title,
          button('上移', () => move(-1), 'btn btn-small btn-ghost', { disabled: i === 0 }),
          button('下移', () => move(1), 'btn btn-small btn-ghost', { disabled: i === steps.length - 1 }),
          button('删除', () => { steps.splice(i, 1); render(); }, 'btn btn-small btn-danger', { disabled: steps.length <= 1 })),
        text);
    })), h('div', { class: 'actions' },
      button('添加一步', () => { if (steps.length >= 50) { toast('教程最多 50 步', 'error'); return; } steps.push({ icon: 'pin', title: '新步骤', body: '' }); render(); }, 'btn'), save));
    preview();
  }
  function preview() { clear(previewBox, tutorialSteps(steps)); }
  get('/api/tutorial').then((t) => { steps = (t.steps || []).map((s) => ({ icon: s.icon || 'pin', title: s.title || '', body: s.body || '' })); render(); })
    .catch((err) => clear(editor, errorNotice(err)));
  return h('section', { class: 'view' }, h('header', { class: 'view-head' }, h('h1', null, '教程')),
    h('div', { class: 'panels' }, h('section', { class: 'panel' }, h('h2', null, '编辑'), editor), h('section', { class: 'panel' }, h('h2', null, '预览'), previewBox)));
}

window.addEventListener('hashchange', () => { if (main) show(); });

async function start() {
  installWindowChrome();
  const auth = await authStatus();
  if (!auth.authenticated) {
    const box = h('div', { class: 'login-page' });
    clear(app, box);
    renderLogin(box, { adminOnly: true, onSignedIn: () => start() });
    return;
  }
  me = auth.user || {};
  if (me.role !== 'admin') {
    clear(app, h('div', { class: 'login-page' }, notice('warn', '需要管理员权限', '当前账号不是管理员。请用管理员账号登录后再打开管理后台。',
      h('a', { class: 'btn', href: '/' }, '返回找图'),
      button('换个账号', async () => { await api('/api/logout', { body: {} }).catch(() => {}); start(); }, 'btn btn-primary'))));
    return;
  }
  if (auth.must_change_password) await forcePasswordChange();
  shell();
}
start();
