// 素材库: the library roots with their switches, the two preview-cache folders, and the
// index run with live progress.
import { api, get, post } from './api.js';
import { h, clear, icon, notice, errorNotice, toast, button, busy, field, toggle } from './dom.js';
import { count, duration, percent } from './format.js';

export function libraryView(ctx) {
  const rootsBox = h('div', { class: 'panel-body' });
  const cacheBox = h('div', { class: 'panel-body' });
  const progressBox = h('div', { class: 'panel-body' });
  const guide = h('div');
  let stats = null;

  const pathInput = h('input', { type: 'text', placeholder: '粘贴服务器上的文件夹路径，例如 /Volumes/设计素材 或 D:\\设计素材', 'aria-label': '素材库文件夹路径' });
  const addBtn = h('button', { type: 'submit', class: 'btn btn-primary' }, [icon('folder', 16), '添加文件夹']);
  const addForm = h('form', { class: 'add-root' }, pathInput, addBtn);
  addForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const path = pathInput.value.trim();
    if (!path) { pathInput.focus(); toast('请先填写或选择一个文件夹路径', 'error'); return; }
    busy(addBtn, () => addRoot(path));
  });

  async function addRoot(path) {
    const roots = (stats ? stats.roots : []).map((r) => ({ path: r.path, enabled: r.enabled }));
    if (roots.some((r) => r.path === path)) { toast('这个文件夹已经在素材库里了', 'error'); return; }
    roots.push({ path, enabled: true });
    if (await saveRoots(roots)) pathInput.value = '';
  }

  async function saveRoots(roots) {
    try {
      const res = await post('/api/set-roots', { roots });
      toast(res.message || '素材库路径已保存', 'ok');
      await refresh();
      return true;
    } catch (err) {
      toast(err.message, 'error');
      return false;
    }
  }

  async function pick(kind, startPath) {
    const res = await post('/api/pick-folder', { kind, path: startPath || '' });
    return res.cancelled ? '' : String(res.path || '').replace(/\/$/, '');
  }

  function renderRoots() {
    const perRoot = new Map((stats.per_root || []).map((p) => [p.path, p]));
    const rows = stats.roots.map((r, i) => {
      const p = perRoot.get(r.path) || {};
      const sw = toggle(p.label || r.path, r.enabled, (ev) => {
        const roots = stats.roots.map((x, k) => ({ path: x.path, enabled: k === i ? ev.target.checked : x.enabled }));
        saveRoots(roots);
      });
      return h('li', { class: `root-row ${r.enabled ? '' : 'off'}` }, sw,
        h('code', { class: 'root-path' }, r.path),
        h('span', { class: 'root-count' }, p.indexed_count === null || p.indexed_count === undefined ? '统计中…' : `${count(p.indexed_count)} 张`),
        !r.exists || p.available === false ? h('span', { class: 'badge badge-warn' }, '连不上') : null,
        r.is_cloud ? h('span', { class: 'badge' }, '网络盘') : null,
        button('移除', () => saveRoots(stats.roots.filter((_, k) => k !== i).map((x) => ({ path: x.path, enabled: x.enabled }))), 'btn btn-small btn-ghost', { 'aria-label': `移除 ${r.path}` }));
    });
    clear(rootsBox,
      rows.length ? h('ul', { class: 'root-list' }, rows) : notice('muted', '还没有素材库', '添加素材所在的文件夹（共享盘或本机都可以），可以添加多个，只有勾选的会被索引和搜索。'),
      addForm,
      stats.can_pick_folder ? button('在服务器上浏览…', (ev) => busy(ev.currentTarget, async () => {
        try { const p = await pick('root', pathInput.value.trim()); if (p) { pathInput.value = p; await addRoot(p); } } catch (err) { toast(err.message, 'error'); }
      }), 'btn btn-ghost') : h('p', { class: 'muted small' }, '在同事电脑上请直接粘贴服务器上的路径。'));
  }

  function cacheRow(kind, title, value, hint) {
    const input = h('input', { type: 'text', value: value || '', placeholder: '留空表示未设置', 'aria-label': `${title}预览图路径` });
    const probe = h('span', { class: 'muted small' });
    let timer = 0;
    input.addEventListener('input', () => {
      clearTimeout(timer);
      timer = setTimeout(async () => {
        const path = input.value.trim();
        if (!path) { probe.textContent = ''; return; }
        try { const r = await post('/api/cache-probe', { path }); probe.textContent = r.has_cache ? '这个文件夹里已有预览图缓存，可以直接复用' : '这里还没有缓存，索引时会新建'; } catch { probe.textContent = ''; }
      }, 400);
    });
    const save = button('保存', (ev) => busy(ev.currentTarget, async () => {
      try {
        await post('/api/set-cache-root', { cache_root: input.value.trim(), kind });
        toast(input.value.trim() ? `${title}预览图路径已保存` : `${title}预览图路径已清空`, 'ok');
        await refresh();
      } catch (err) { toast(err.message, 'error'); }
    }), 'btn');
    const browse = stats.can_pick_folder ? button('浏览…', (ev) => busy(ev.currentTarget, async () => {
      try { const p = await pick('cache', input.value.trim()); if (p) { input.value = p; input.dispatchEvent(new Event('input')); } } catch (err) { toast(err.message, 'error'); }
    }), 'btn btn-ghost') : null;
    return h('div', { class: 'cache-row' }, field(`${title}预览图路径`, h('div', { class: 'input-row' }, input, browse, save), hint), probe);
  }

  function renderCache() {
    clear(cacheBox,
      stats.cache_missing ? notice('warn', `还需要选好${stats.cache_missing}预览图路径`, '索引前必须先选好预览图缓存位置，留空时不会自动使用默认位置。') : null,
      cacheRow('local', '本机', stats.local_cache_dir, '放在本机磁盘上最快。'),
      cacheRow('cloud', '云盘', stats.cloud_cache_dir, '共享盘素材的预览图；放在共享盘上可让多台电脑共用缓存。'),
      h('p', { class: 'muted small' }, `当前使用：${stats.cache_dir || '—'} · 缩略图 ${count(stats.cache_counts && stats.cache_counts.thumbs)} · 预览图 ${count(stats.cache_counts && stats.cache_counts.previews)}`));
  }

  const runButtons = h('div', { class: 'actions' },
    button([icon('sync', 16), '更新索引'], (ev) => busy(ev.currentTarget, () => start('/api/reindex')), 'btn btn-primary', { id: 'btn-reindex' }),
    button('只检查新增', (ev) => busy(ev.currentTarget, () => start('/api/reindex-new')), 'btn'),
    button('停止', (ev) => busy(ev.currentTarget, async () => { try { const s = await post('/api/stop-index'); toast(s.message || '已请求停止', 'ok'); poll.now(); } catch (err) { toast(err.message, 'error'); } }), 'btn btn-ghost', { id: 'btn-stop' }),
    button('重新统计', (ev) => busy(ev.currentTarget, async () => { try { const r = await post('/api/refresh-counts'); toast(r.message, 'ok'); setTimeout(refresh, 1500); } catch (err) { toast(err.message, 'error'); } }), 'btn btn-ghost'));

  async function start(path) {
    try {
      const s = await post(path);
      renderProgress(s);
      toast(s.running ? '索引已开始' : (s.message || '已提交'), 'ok');
    } catch (err) {
      toast(err.message, 'error');
      if (err.data && err.data.running !== undefined) renderProgress(err.data);
    }
    poll.now();
  }

  function renderProgress(s) {
    clear(progressBox, progressPanel(s));
    if (!s.running && ctx.wasRunning) { ctx.wasRunning = false; ctx.justIndexed = !s.stopped; refresh(); }
    if (s.running) ctx.wasRunning = true;
  }

  async function refresh() {
    try {
      stats = await get('/api/stats');
      renderRoots();
      renderCache();
      renderProgress(stats.index_status || {});
      const first = !stats.root_count ? 'add' : !stats.indexed_count && !(stats.index_status || {}).running ? 'index' : '';
      clear(guide, first === 'add' ? notice('info', '第一步：添加素材库文件夹', '把素材所在的文件夹加进来，然后点「更新索引」。')
        : first === 'index' ? notice('info', '第二步：更新索引', '素材库已就绪。点「更新索引」建立索引，完成后就可以到「找图」粘贴图片搜索了。')
          : ctx.justIndexed ? notice('ok', '索引完成', `已索引 ${count(stats.indexed_count)} 张图片。现在可以去「找图」粘贴或拖入图片搜索了。`, h('a', { class: 'btn btn-primary', href: '#search' }, '去找图')) : null);
    } catch (err) {
      clear(rootsBox, errorNotice(err, refresh));
      clear(cacheBox);
    }
  }

  const poll = ctx.poller((s) => renderProgress(s));
  refresh();

  return h('section', { class: 'view' },
    h('header', { class: 'view-head' }, h('h1', null, '素材库'), runButtons),
    guide,
    h('div', { class: 'panels' },
      h('section', { class: 'panel' }, h('h2', null, '扫描进度'), progressBox),
      h('section', { class: 'panel' }, h('h2', null, '素材库文件夹'), rootsBox),
      h('section', { class: 'panel' }, h('h2', null, '预览图路径'), cacheBox)));
}

// The index status as a progress display: message, bar, counts, stages and time left.
export function progressPanel(s) {
  s = s || {};
  const total = Number(s.total) || 0;
  const done = Number(s.processed) || 0;
  const running = !!s.running;
  const pct = percent(done, total);
  const stages = Array.isArray(s.stages) ? s.stages : [];
  const eta = stages.find((st) => st.state === 'running' && Number.isFinite(st.eta_sec));
  const scanning = s.phase === 'scan';
  return h('div', { class: `progress ${running ? 'is-running' : ''}` },
    h('div', { class: 'progress-head' },
      h('span', { class: `dot ${running ? 'dot-live' : s.errors ? 'dot-warn' : ''}`, 'aria-hidden': 'true' }),
      h('strong', { class: 'progress-message' }, s.message || (running ? '正在更新索引' : '空闲'))),
    h('div', { class: 'bar-track', role: 'progressbar', 'aria-label': '索引进度', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': Math.round(pct) },
      h('div', { class: `bar-fill ${scanning ? 'indeterminate' : ''}`, style: { width: `${scanning ? 100 : pct}%` } })),
    h('div', { class: 'progress-facts' },
      h('span', null, scanning ? `已发现 ${count(total)} 张` : `${count(done)} / ${count(total)}`),
      h('span', null, `新建 ${count(s.indexed || 0)}`),
      h('span', null, `跳过 ${count(s.skipped || 0)}`),
      h('span', null, `错误 ${count(s.errors || 0)}`),
      eta ? h('span', null, `预计还需 ${duration(eta.eta_sec)}`) : null,
      Number.isFinite(s.elapsed_sec) ? h('span', null, `已用 ${duration(s.elapsed_sec)}`) : null),
    stages.length ? h('ol', { class: 'stages' }, stages.map((st) => h('li', { class: `stage stage-${st.state}` },
      h('span', null, st.label), h('span', { class: 'muted' }, st.detail || (st.total ? `${count(st.done)} / ${count(st.total)}` : st.state === 'pending' ? '等待中' : ''))))) : null);
}
