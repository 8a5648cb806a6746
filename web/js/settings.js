// 设置: launch at login, automatic indexing, version and updates, the tutorial, feedback,
// the profile, the password and signing out.
import { get, post } from './api.js';
import { h, clear, icon, notice, errorNotice, toast, button, busy, field, toggle } from './dom.js';
import { dateTime } from './format.js';
import { inDesktopWindow } from './window.js';

export function settingsView(ctx) {
  const general = h('div', { class: 'panel-body' });
  const about = h('div', { class: 'panel-body' });
  const tutorial = h('div', { class: 'panel-body' });
  const feedback = h('div', { class: 'panel-body' });
  const account = h('div', { class: 'panel-body' });

  function switchRow(label, route, hint) {
    const row = h('div', { class: 'setting-row' }, h('span', { class: 'muted' }, '读取中…'));
    get(route).then((s) => {
      const sw = toggle(label, s.enabled, async (ev) => {
        const input = ev.target;
        input.disabled = true;
        try {
          const r = await post(route, { enabled: input.checked });
          input.checked = !!r.enabled;
          toast(r.message || '已保存', 'ok');
        } catch (err) { input.checked = !input.checked; toast(err.message, 'error'); }
        input.disabled = false;
        input.focus();  // disabling took the focus away; keyboard users go on where they were
      });
      if (s.supported === false) sw.querySelector('input').disabled = true;
      clear(row, sw, h('span', { class: 'muted small' }, s.supported === false ? (s.message || '当前系统不支持') : hint));
    }).catch((err) => clear(row, h('span', null, label), h('span', { class: 'muted small' }, err.unavailable ? '暂未开放' : err.message)));
    return row;
  }

  clear(general, switchRow('开机自动启动', '/api/startup', '登录电脑后自动打开凯洛系统'),
    switchRow('自动更新索引', '/api/auto-index', '定时检查素材库里新增、修改和删除的图片'));

  (async () => {
    try {
      const v = await get('/api/version');
      const result = h('div', { class: 'update-result' });
      clear(about, h('p', null, h('strong', null, `${v.name} ${v.version}`), h('span', { class: 'muted' }, `（构建 ${v.build} · ${v.channel}）`)),
        button('检查更新', (ev) => busy(ev.currentTarget, async () => {
          try {
            const u = await get('/api/update-check');
            const link = u.update_available && u.download && /^https?:\/\//.test(u.download.url) ? downloadLink(u.download.url) : null;
            clear(result, notice(u.update_available ? (u.force_update ? 'warn' : 'info') : u.error ? 'muted' : 'ok', u.message,
              u.update_available ? `最新版本 ${u.latest.version}（${u.latest.build}）${u.force_update ? '，当前版本需要更新后才能继续使用' : ''}${u.latest.notes ? `\n${u.latest.notes}` : ''}` : u.error || null, link));
          } catch (err) { clear(result, errorNotice(err)); }
        }), 'btn'),
        v.platform === 'darwin' ? button('打开“完全磁盘访问”设置', async () => { try { await post('/api/open-fda-settings'); } catch (err) { toast(err.message, 'error'); } }, 'btn btn-ghost') : null,
        result);
    } catch (err) { clear(about, errorNotice(err)); }
  })();

  get('/api/tutorial').then((t) => clear(tutorial, tutorialSteps(t.steps || []))).catch((err) => clear(tutorial, errorNotice(err)));
  clear(feedback, feedbackPanel());
  clear(account, accountPanel(ctx));

  return h('section', { class: 'view' }, h('header', { class: 'view-head' }, h('h1', null, '设置')),
    h('div', { class: 'panels' },
      h('section', { class: 'panel' }, h('h2', null, '常规'), general),
      h('section', { class: 'panel' }, h('h2', null, '账号'), account),
      h('section', { class: 'panel' }, h('h2', null, '版本与更新'), about),
      h('section', { class: 'panel panel-wide' }, h('h2', null, '使用教程'), tutorial),
      h('section', { class: 'panel panel-wide' }, h('h2', null, '问题反馈'), feedback)));
}

// Inside the desktop window links cannot open by themselves; the service opens them.
function downloadLink(url) {
  if (!inDesktopWindow()) return h('a', { class: 'btn btn-primary', href: url, target: '_blank', rel: 'noopener' }, '下载新版本');
  return button('下载新版本', async () => { try { await post('/api/open-url', { url }); } catch (err) { toast(err.message, 'error'); } }, 'btn btn-primary');
}

const TUTORIAL_ICONS = ['folder', 'sync', 'image-search', 'image', 'list', 'share', 'pin'];
export { TUTORIAL_ICONS };

export function tutorialSteps(steps) {
  return h('ol', { class: 'tutorial' }, steps.map((s) => h('li', { class: 'tutorial-step' },
    h('span', { class: 'tutorial-icon' }, icon(TUTORIAL_ICONS.includes(s.icon) ? s.icon : 'pin', 22)),
    h('div', null, h('h3', null, s.title), h('p', { class: 'pre' }, s.body)))));
}

function feedbackPanel() {
  const content = h('textarea', { rows: 4, maxlength: 1000, placeholder: '遇到了什么问题？做了什么、看到了什么、相关文件路径（至少 5 个字）', 'aria-label': '问题描述' });
  const contact = h('input', { type: 'text', maxlength: 100, placeholder: '微信或电话（可选）', 'aria-label': '联系方式' });
  const submit = h('button', { type: 'submit', class: 'btn btn-primary' }, '提交反馈');
  const list = h('div');
  const form = h('form', { class: 'feedback-form' }, content, h('div', { class: 'input-row' }, contact, submit));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    busy(submit, async () => {
      try {
        await post('/api/feedback', { content: content.value.trim(), contact: contact.value.trim() });
        content.value = '';
        toast('反馈已提交，我们会尽快回复', 'ok');
        load();
      } catch (err) { toast(err.message, 'error'); }
    });
  });
  async function load() {
    try {
      const { items } = await get('/api/feedback');
      clear(list, items && items.length ? h('ul', { class: 'tickets' }, items.map(ticket)) : h('p', { class: 'muted' }, '还没有提交过反馈。'));
    } catch (err) { clear(list, errorNotice(err)); }
  }
  load();
  return [form, list];
}

export function ticket(t, extra) {
  return h('li', { class: 'ticket' },
    h('div', { class: 'ticket-head' }, h('span', { class: `badge ${t.status === 'done' ? 'badge-ok' : ''}` }, t.status === 'done' ? '已回复' : '处理中'),
      h('span', { class: 'muted small' }, `${dateTime(t.created_at)}${t.phone ? ` · ${t.phone}` : ''}${t.contact ? ` · ${t.contact}` : ''}`)),
    h('p', { class: 'pre ticket-content' }, t.content),
    t.reply ? h('div', { class: 'ticket-reply' }, h('strong', null, '回复：'), h('span', { class: 'pre' }, t.reply), h('span', { class: 'muted small' }, ` ${dateTime(t.replied_at)}`)) : null,
    extra || null);
}

function accountPanel(ctx) {
  const user = ctx.user || {};
  const nick = h('input', { type: 'text', maxlength: 20, value: user.nickname || '', 'aria-label': '昵称' });
  const avatarImg = h('img', { class: 'avatar-lg', alt: '头像' });
  const setAvatar = (src) => { avatarImg.src = src || letterAvatar(user.nickname || user.phone || '凯'); };
  setAvatar(user.avatar);
  const file = h('input', { type: 'file', accept: 'image/*', class: 'offscreen', tabindex: -1, 'aria-hidden': 'true' });
  file.addEventListener('change', async () => {
    const f = file.files[0];
    file.value = '';
    if (!f) return;
    try {
      const data = await shrinkImage(f, 160);
      const r = await post('/api/profile', { avatar: data });
      setAvatar(r.avatar);
      ctx.updateUser({ avatar: r.avatar });
      toast('头像已更新', 'ok');
    } catch (err) { toast(err.message || '这张图片用不了，请换一张', 'error'); }
  });
  const saveNick = button('保存昵称', (ev) => busy(ev.currentTarget, async () => {
    try { const r = await post('/api/profile', { nickname: nick.value.trim() }); ctx.updateUser({ nickname: r.nickname }); toast('昵称已保存', 'ok'); } catch (err) { toast(err.message, 'error'); }
  }), 'btn');

  const oldPw = h('input', { type: 'password', autocomplete: 'current-password', 'aria-label': '当前密码', placeholder: '当前密码（没设过可留空）' });
  const newPw = h('input', { type: 'password', autocomplete: 'new-password', 'aria-label': '新密码', placeholder: '新密码，6-30 位' });
  const pwBtn = h('button', { type: 'submit', class: 'btn' }, '修改密码');
  const pwForm = h('form', { class: 'input-row' }, oldPw, newPw, pwBtn);
  pwForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    busy(pwBtn, async () => {
      try { await post('/api/change-password', { old_password: oldPw.value, new_password: newPw.value }); oldPw.value = ''; newPw.value = ''; toast('密码已修改', 'ok'); } catch (err) { toast(err.message, 'error'); }
    });
  });

  return [
    h('div', { class: 'profile' }, avatarImg, h('div', null, h('strong', null, user.nickname || user.phone || ''), h('div', { class: 'muted small' }, user.role === 'admin' ? '管理员' : '成员'),
      button('更换头像', () => file.click(), 'btn btn-small btn-ghost'), file)),
    field('昵称', h('div', { class: 'input-row' }, nick, saveNick)),
    field('密码', pwForm),
    h('div', { class: 'actions' },
      user.role === 'admin' ? h('a', { class: 'btn btn-ghost', href: '/admin' }, '管理后台') : null,
      button('退出登录', () => ctx.signOut(), 'btn'),
      user.role !== 'admin' ? button('注销账号', async (ev) => {
        if (!confirm('注销后账号和反馈记录将被删除，且无法恢复。确定注销吗？')) return;
        await busy(ev.currentTarget, async () => { try { await post('/api/account-delete'); ctx.signedOut(); } catch (err) { toast(err.message, 'error'); } });
      }, 'btn btn-danger') : null),
  ];
}

// A small square JPEG data URL of the chosen photo, well under the service's size bound.
function shrinkImage(f, size) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(f);
    const img = new Image();
    img.onload = () => {
      const c = document.createElement('canvas');
      c.width = size; c.height = size;
      const s = Math.min(img.width, img.height);
      c.getContext('2d').drawImage(img, (img.width - s) / 2, (img.height - s) / 2, s, s, 0, 0, size, size);
      URL.revokeObjectURL(url);
      resolve(c.toDataURL('image/jpeg', 0.85));
    };
    img.onerror = () => { URL.revokeObjectURL(url); reject(new Error('无法读取这张图片，请换一张')); };
    img.src = url;
  });
}

export function letterAvatar(name) {
  const c = document.createElement('canvas');
  c.width = 96; c.height = 96;
  const g = c.getContext('2d');
  g.fillStyle = '#2563eb';
  g.fillRect(0, 0, 96, 96);
  g.fillStyle = '#fff';
  g.font = '600 44px "Noto Sans CJK SC", "PingFang SC", "Microsoft YaHei", sans-serif';
  g.textAlign = 'center';
  g.textBaseline = 'middle';
  g.fillText([...String(name)].slice(-1)[0] || '凯', 48, 52);
  return c.toDataURL('image/png');
}
