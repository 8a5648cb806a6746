// Sign-in in all its forms, the remembered accounts of this machine and the forced change
// of the administrator's initial password. Both pages use it.
import { api, post, get } from './api.js';
import { h, clear, field, button, busy, notice } from './dom.js';
import { maskPhone } from './format.js';

const TABS = [
  { key: 'password', label: '密码登录' },
  { key: 'phone_code', label: '验证码登录' },
  { key: 'register', label: '注册账号' },
  { key: 'reset', label: '忘记密码' },
  { key: 'admin', label: '管理员' },
];

// Remembered accounts live in the machine's client preferences: phone, way of signing in
// and the nickname, never a password.
async function readRemembered() {
  try {
    const { prefs } = await get('/api/client-prefs');
    const list = JSON.parse((prefs && prefs['kelo:accounts']) || '[]');
    return Array.isArray(list) ? list.filter((a) => a && typeof a.phone === 'string').slice(0, 5) : [];
  } catch {
    return [];
  }
}

async function remember(phone, method, nickname) {
  try {
    const list = (await readRemembered()).filter((a) => a.phone !== phone);
    list.unshift({ phone, method, nickname: nickname || '' });
    await post('/api/client-prefs', { key: 'kelo:accounts', value: JSON.stringify(list.slice(0, 5)) });
    if (method === 'admin') await post('/api/client-prefs', { key: 'kelo:adminAccount', value: JSON.stringify({ phone }) });
  } catch {
    // Only the server's own machine may keep preferences; elsewhere nothing is remembered.
  }
}

function codeButton(phoneInput, message) {
  let timer = 0;
  const btn = h('button', { type: 'button', class: 'btn btn-ghost code-btn' }, '获取验证码');
  const countdown = (left) => {
    btn.disabled = left > 0;
    btn.textContent = left > 0 ? `${left} 秒后重新发送` : '重新发送';
    if (left > 0) timer = setTimeout(() => countdown(left - 1), 1000);
  };
  btn.addEventListener('click', () => busy(btn, async () => {
    clearTimeout(timer);
    try {
      await post('/api/login', { method: 'send_code', phone: phoneInput.value.trim() });
      message('验证码已发送，请查看短信', 'ok');
      countdown(60);
    } catch (err) {
      message(err.message, 'error');
      const wait = /(\d+)\s*秒/.exec(err.message);
      if (wait) setTimeout(() => countdown(Number(wait[1])), 0);
    }
  }));
  return btn;
}

export function renderLogin(container, { onSignedIn, adminOnly = false } = {}) {
  let current = adminOnly ? 'admin' : 'password';
  const status = h('p', { class: 'form-message', role: 'alert', 'aria-live': 'assertive' });
  const message = (text, kind = 'error') => { status.textContent = text; status.dataset.kind = kind; };
  const tabBar = h('div', { class: 'tabs', role: 'tablist', 'aria-label': '登录方式' });
  const body = h('div', { class: 'login-body' });
  const accounts = h('div', { class: 'remembered', 'aria-label': '本机记住的账号' });

  const phoneInput = () => h('input', { name: 'phone', type: 'tel', inputmode: 'numeric', autocomplete: 'username', maxlength: 20, placeholder: '11 位手机号', required: true });
  const passInput = (name = 'password', auto = 'current-password', ph = '至少 6 位') => h('input', { name, type: 'password', autocomplete: auto, placeholder: ph, required: true });

  function form() {
    const phone = phoneInput();
    const rememberBox = h('input', { type: 'checkbox', name: 'remember', checked: true });
    const rows = [field('手机号', phone)];
    let password; let code; let newPassword;
    if (current === 'password' || current === 'admin') {
      password = passInput();
      rows.push(field('密码', password));
      if (current === 'admin') phone.placeholder = '管理员手机号';
    }
    if (current === 'phone_code' || current === 'register' || current === 'reset') {
      code = h('input', { name: 'code', inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: 6, placeholder: '6 位验证码', required: true });
      rows.push(field('验证码', h('div', { class: 'input-row' }, code, codeButton(phone, message))));
    }
    if (current === 'register') { password = passInput('password', 'new-password', '6-30 位'); rows.push(field('设置密码', password)); }
    if (current === 'reset') { newPassword = passInput('new_password', 'new-password', '6-30 位'); rows.push(field('新密码', newPassword)); }
    const submitLabel = { password: '登录', phone_code: '登录', register: '注册并登录', reset: '重设密码', admin: '管理员登录' }[current];
    const submit = h('button', { type: 'submit', class: 'btn btn-primary btn-block' }, submitLabel);
    const el = h('form', { class: 'login-form', novalidate: true }, rows,
      current !== 'reset' ? h('label', { class: 'check' }, rememberBox, '在这台电脑上记住我') : null,
      submit, status);
    el.addEventListener('submit', (ev) => {
      ev.preventDefault();
      busy(submit, async () => {
        message('');
        const p = phone.value.trim();
        try {
          if (current === 'reset') {
            await post('/api/reset-password', { phone: p, code: code.value.trim(), new_password: newPassword.value });
            message('密码已重设，请用新密码登录', 'ok');
            switchTab('password');
            return;
          }
          const req = { method: current, phone: p, remember: rememberBox.checked };
          if (password) req.password = password.value;
          if (code) req.code = code.value.trim();
          const res = await post('/api/login', req);
          if (rememberBox.checked) remember(p, current === 'admin' ? 'admin' : current === 'register' ? 'password' : current, res.user && res.user.nickname);
          onSignedIn && onSignedIn(res);
        } catch (err) {
          message(err.unavailable ? '登录功能暂未开放：当前服务版本还没有提供登录。' : err.message);
        }
      });
    });
    return el;
  }

  function switchTab(key) {
    current = key;
    for (const b of tabBar.children) {
      const on = b.dataset.key === key;
      b.setAttribute('aria-selected', on ? 'true' : 'false');
      b.tabIndex = on ? 0 : -1;
    }
    clear(body, form());
    status.textContent = '';
  }

  for (const t of TABS) {
    if (adminOnly && t.key !== 'admin') continue;
    tabBar.append(h('button', { type: 'button', role: 'tab', class: 'tab', dataset: { key: t.key }, onclick: () => switchTab(t.key) }, t.label));
  }
  tabBar.addEventListener('keydown', (ev) => {
    if (ev.key !== 'ArrowRight' && ev.key !== 'ArrowLeft') return;
    const tabs = [...tabBar.children];
    const i = tabs.findIndex((b) => b.dataset.key === current);
    const next = tabs[(i + (ev.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
    switchTab(next.dataset.key);
    next.focus();
  });

  const qr = adminOnly ? null : h('figure', { class: 'login-qr' },
    h('img', { src: '/api/login-qr', alt: '手机扫码登录的二维码', width: 132, height: 132, onerror: (e) => { e.target.closest('figure').hidden = true; } }),
    h('figcaption', null, '手机扫码，在手机上打开凯洛系统'));

  clear(container, h('div', { class: 'login-card' },
    h('div', { class: 'login-brand' }, h('div', { class: 'logo', 'aria-hidden': 'true' }), h('div', null, h('h1', null, '凯洛系统'), h('p', null, adminOnly ? '管理后台' : '以图找图 · 设计素材检索'))),
    accounts, tabBar, body, qr));
  switchTab(current);
  tabBar.hidden = adminOnly;

  readRemembered().then((list) => {
    if (!list.length || adminOnly) return;
    clear(accounts, h('span', { class: 'muted' }, '最近使用：'), list.map((a) => button(
      a.nickname ? `${a.nickname}（${maskPhone(a.phone)}）` : maskPhone(a.phone),
      () => {
        switchTab(a.method === 'admin' ? 'admin' : a.method === 'phone_code' ? 'phone_code' : 'password');
        const phone = body.querySelector('input[name=phone]');
        phone.value = a.phone;
        (body.querySelector('input[name=password], input[name=code]') || phone).focus();
      }, 'chip')));
  });
}

// The administrator still on the initial password must choose a new one before anything else.
export function forcePasswordChange() {
  return new Promise((resolve) => {
    const old = h('input', { type: 'password', autocomplete: 'current-password', required: true });
    const next = h('input', { type: 'password', autocomplete: 'new-password', required: true, placeholder: '6-30 位，不能是初始密码' });
    const again = h('input', { type: 'password', autocomplete: 'new-password', required: true });
    const status = h('p', { class: 'form-message', role: 'alert' });
    const submit = h('button', { type: 'submit', class: 'btn btn-primary btn-block' }, '保存新密码');
    const dialog = h('div', { class: 'modal-backdrop' }, h('form', { class: 'modal', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'force-title' },
      h('h2', { id: 'force-title' }, '请先修改初始密码'),
      h('p', { class: 'muted' }, '管理员账号仍在使用初始密码。为了素材库的安全，请设置一个新密码后继续。'),
      field('当前密码', old), field('新密码', next), field('再次输入新密码', again), submit, status));
    dialog.firstChild.addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (next.value !== again.value) { status.textContent = '两次输入的新密码不一致'; return; }
      busy(submit, async () => {
        try {
          await post('/api/change-password', { old_password: old.value, new_password: next.value });
          dialog.remove();
          resolve(true);
        } catch (err) { status.textContent = err.message; }
      });
    });
    document.body.append(dialog);
    old.focus();
  });
}

export async function authStatus() {
  try {
    return await api('/api/auth-status');
  } catch (err) {
    return { authenticated: false, error: err };
  }
}

export function unavailableLogin(err) {
  return notice('muted', '登录服务暂未开放', err.message);
}
