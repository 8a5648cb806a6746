// 找图: paste, drop or choose a picture; the search starts at once and the hits come back
// as a grid with a keyboard-driven preview.
import { api, get } from './api.js';
import { h, clear, icon, notice, errorNotice, copyText, toast, button, toggle } from './dom.js';
import { count } from './format.js';

const TOP_N = [10, 20, 50, 100];
const MIN_SCORES = [90, 80, 70, 60, 50, 30];
// The form field that switches the engine's extended matching on; see README.
const EXTENDED_FIELD = 'extended';

const state = { file: null, queryUrl: '', results: [], scope: { id: '', label: '全部素材' }, limit: 10, minScore: 80, extended: true, seq: 0, last: null };

export function searchView(ctx) {
  const queryBox = h('div', { class: 'query-box' });
  const output = h('div', { class: 'results', 'aria-live': 'polite' });
  const fileInput = h('input', { type: 'file', accept: 'image/*,.psd,.psb,.ai', class: 'offscreen', tabindex: -1, 'aria-hidden': 'true',
    onchange: () => { if (fileInput.files[0]) runSearch(fileInput.files[0]); fileInput.value = ''; } });
  const choose = button([icon('upload'), '选择图片'], () => fileInput.click(), 'btn btn-primary');

  const topSelect = h('select', { 'aria-label': '结果数量', onchange: () => { state.limit = Number(topSelect.value); rerun(); } },
    TOP_N.map((n) => h('option', { value: n, selected: n === state.limit }, `Top ${n}`)));
  const minSelect = h('select', { 'aria-label': '最低相似度', onchange: () => { state.minScore = Number(minSelect.value); rerun(); } },
    MIN_SCORES.map((n) => h('option', { value: n, selected: n === state.minScore }, `最低 ${n}`)));
  const scopeBtn = h('button', { type: 'button', class: 'btn btn-ghost scope-btn', 'aria-haspopup': 'dialog', onclick: () => openScope() },
    icon('folder', 16), h('span', null, '搜索范围：'), h('span', { class: 'scope-label' }, state.scope.label));
  const extended = toggle('扩展匹配', state.extended, (e) => { state.extended = e.target.checked; rerun(); });
  extended.title = '同时比对长图里的局部区域，截图也能找到原图';

  const controls = h('div', { class: 'search-controls' }, choose, fileInput, topSelect, minSelect, scopeBtn, extended);
  const drop = h('div', { class: 'drop-hint' }, icon('image', 40),
    h('strong', null, '把图片拖到这里，或按 Ctrl+V 粘贴截图'),
    h('span', null, '也可以点「选择图片」。支持 JPG、PNG、GIF、WebP、HEIC、PSD、PSB、AI'));

  function rerun() { if (state.file) runSearch(state.file); }

  async function runSearch(file) {
    const seq = ++state.seq;
    state.file = file;
    if (state.queryUrl) URL.revokeObjectURL(state.queryUrl);
    state.queryUrl = URL.createObjectURL(file);
    clear(queryBox, h('img', { src: state.queryUrl, alt: '查询图片', class: 'query-img' }),
      h('div', { class: 'query-meta' }, h('strong', null, file.name || '粘贴的图片'), h('span', { class: 'muted', 'data-query-info': '' }, '正在搜索…')));
    clear(output, skeleton(Math.min(state.limit, 10)));
    const form = new FormData();
    form.append('image', file, file.name || 'pasted.png');
    form.append('limit', String(state.limit));
    form.append('min_score', String(state.minScore));
    form.append('folder', state.scope.id);
    form.append(EXTENDED_FIELD, state.extended ? '1' : '0');
    const started = performance.now();
    try {
      const res = await api('/api/search', { form });
      if (seq !== state.seq) return;
      state.results = res.results || [];
      state.last = res;
      const info = queryBox.querySelector('[data-query-info]');
      if (info && res.query) info.textContent = `${res.query.width}×${res.query.height} · ${res.scope ? res.scope.label : ''} · ${res.result_count} 个结果 · ${res.search_ms} ms`;
      renderResults(res);
      window.__keloLastSearchMs = performance.now() - started;
    } catch (err) {
      if (seq !== state.seq) return;
      const info = queryBox.querySelector('[data-query-info]');
      if (info) info.textContent = '搜索没有完成';
      clear(output, errorNotice(err, rerun),
        /素材库|索引/.test(err.message) ? h('a', { class: 'btn', href: '#library' }, '去「素材库」设置') : null);
    }
  }

  function renderResults(res) {
    const parts = [];
    if (res.warning) parts.push(notice('warn', '部分素材库暂时连不上', res.warning));
    if (res.index_running) parts.push(notice('muted', '索引正在更新', '结果来自已建好的索引，新加入的图片稍后才能搜到。'));
    if (!state.results.length) {
      parts.push(notice('muted', `没有找到相似度 ≥ ${res.min_score ?? state.minScore} 的图片`,
        state.scope.id ? '试试把「最低 80」调低一些，或把「搜索范围」放宽到全部素材。' : '试试把「最低 80」调低一些；如果刚添加素材库，请先到「素材库」点「更新索引」。'));
    } else {
      parts.push(h('ul', { class: 'grid', role: 'list' }, state.results.map((r, i) => resultCard(r, i))));
    }
    clear(output, parts);
  }

  function resultCard(r, i) {
    const region = r.match_type === 'region';
    return h('li', { class: 'card' },
      h('button', { type: 'button', class: 'card-hit', 'aria-label': `查看大图：${r.name}`, onclick: () => openPreview(i) },
        h('div', { class: 'thumb' },
          h('img', { src: `/api/thumb?id=${encodeURIComponent(r.id)}`, alt: '', loading: 'lazy', decoding: 'async' }),
          h('span', { class: `score ${r.score >= 95 ? 'score-high' : ''}` }, `${Number(r.score).toFixed(1)}%`),
          region ? h('span', { class: 'region-tag' }, r.region_label || '局部匹配') : null),
        h('div', { class: 'card-body' },
          h('div', { class: 'card-name', title: r.name }, r.name),
          h('div', { class: 'card-meta' }, `${r.width}×${r.height} · ${r.file_size_label || ''}`))));
  }

  function openPreview(index) {
    let i = index;
    const img = h('img', { class: 'preview-img', alt: '' });
    const band = h('div', { class: 'band', hidden: true });
    const stage = h('div', { class: 'preview-stage' }, h('div', { class: 'preview-frame' }, img, band));
    const side = h('aside', { class: 'preview-side' });
    const counter = h('span', { class: 'muted' });
    const prev = button('‹', () => show(i - 1), 'btn btn-round', { 'aria-label': '上一张' });
    const next = button('›', () => show(i + 1), 'btn btn-round', { 'aria-label': '下一张' });
    const close = button(icon('close'), () => done(), 'btn btn-round preview-close', { 'aria-label': '关闭（Esc）' });
    const dialog = h('div', { class: 'lightbox', role: 'dialog', 'aria-modal': 'true', 'aria-label': '大图预览', tabindex: -1 },
      h('div', { class: 'lightbox-bar' }, prev, counter, next, close), h('div', { class: 'lightbox-main' }, stage, side));
    const opener = document.activeElement;
    function show(k) {
      i = (k + state.results.length) % state.results.length;
      const r = state.results[i];
      counter.textContent = `${i + 1} / ${state.results.length}`;
      img.alt = r.name;
      band.hidden = true;
      img.onload = () => {
        if (r.match_type === 'region' && r.height > 0 && Number.isFinite(r.region_y)) {
          band.style.top = `${(r.region_y / r.height) * 100}%`;
          band.style.height = `${(r.region_height / r.height) * 100}%`;
          band.hidden = false;
          band.scrollIntoView({ block: 'center' });
        }
      };
      img.src = `/api/preview?id=${encodeURIComponent(r.id)}`;
      stage.classList.toggle('tall', r.height > r.width * 2);
      clear(side, h('h2', { class: 'preview-name' }, r.name),
        h('dl', { class: 'facts' },
          h('dt', null, '相似度'), h('dd', null, `${Number(r.score).toFixed(1)}%`),
          r.match_type === 'region' ? [h('dt', null, '命中区域'), h('dd', null, r.region_label || '局部')] : null,
          h('dt', null, '尺寸'), h('dd', null, `${r.width} × ${r.height}`),
          h('dt', null, '大小'), h('dd', null, r.file_size_label || '')),
        pathList(r));
    }
    function done() {
      dialog.remove();
      document.removeEventListener('keydown', keys, true);
      if (opener && opener.focus) opener.focus();
    }
    function keys(ev) {
      if (ev.key === 'Escape') { ev.preventDefault(); done(); }
      else if (ev.key === 'ArrowRight') { ev.preventDefault(); show(i + 1); }
      else if (ev.key === 'ArrowLeft') { ev.preventDefault(); show(i - 1); }
      else if (ev.key === 'Tab') {
        const items = [...dialog.querySelectorAll('button')];
        const at = items.indexOf(document.activeElement);
        if (ev.shiftKey && at <= 0) { ev.preventDefault(); items[items.length - 1].focus(); }
        else if (!ev.shiftKey && at === items.length - 1) { ev.preventDefault(); items[0].focus(); }
      }
    }
    document.addEventListener('keydown', keys, true);
    dialog.addEventListener('click', (ev) => { if (ev.target === dialog) done(); });
    document.body.append(dialog);
    show(i);
    close.focus();
  }

  function pathList(r) {
    const forms = [];
    for (const d of r.display_paths || []) forms.push({ label: d.label, path: d.path, openable: d.openable });
    if (!forms.length && r.path) forms.push({ label: '路径', path: r.path, openable: false });
    if (r.smb_path) forms.push({ label: 'SMB', path: r.smb_path, openable: false });
    return h('div', { class: 'paths' }, forms.map((f) => h('div', { class: 'path-row' },
      h('span', { class: 'path-label' }, f.label),
      h('code', { class: 'path-text' }, f.path),
      h('div', { class: 'path-actions' },
        button([icon('copy', 14), '复制'], () => copyText(f.path, `${f.label} 路径`), 'btn btn-small'),
        f.openable ? button([icon('open', 14), '打开文件夹'], (ev) => openPath(f.path, ev.currentTarget), 'btn btn-small') : null))));
  }

  async function openPath(path, btn) {
    btn.disabled = true;
    try { await api('/api/open-path', { body: { path } }); toast('已在服务器电脑上打开文件位置', 'ok'); }
    catch (err) { toast(err.message, 'error'); }
    finally { btn.disabled = false; }
  }

  function openScope() {
    const tree = h('ul', { class: 'tree', role: 'tree', 'aria-label': '搜索范围' });
    const close = () => { panel.remove(); document.removeEventListener('keydown', esc, true); scopeBtn.focus(); };
    const esc = (ev) => { if (ev.key === 'Escape') { ev.preventDefault(); close(); } };
    const select = (id, label) => {
      state.scope = { id, label };
      scopeBtn.querySelector('.scope-label').textContent = label;
      close();
      rerun();
    };
    const panel = h('div', { class: 'modal-backdrop', onclick: (ev) => { if (ev.target === panel) close(); } },
      h('div', { class: 'modal scope-modal', role: 'dialog', 'aria-modal': 'true', 'aria-label': '选择搜索范围' },
        h('div', { class: 'modal-head' }, h('h2', null, '搜索范围'), button(icon('close'), close, 'btn btn-round', { 'aria-label': '关闭' })),
        h('p', { class: 'muted' }, '范围越小，搜索越快越准。括号里是已建索引的图片数。'),
        tree));
    document.addEventListener('keydown', esc, true);
    document.body.append(panel);
    loadLevel('', tree, select, 0);
  }

  ctx.onPaste = (file) => runSearch(file);
  ctx.onDrop = (file) => runSearch(file);

  const root = h('section', { class: 'view view-search' },
    h('header', { class: 'view-head' }, h('h1', null, '找图'), controls),
    h('div', { class: 'search-layout' }, h('div', { class: 'query-col' }, queryBox, drop), output));
  if (state.file) runSearch(state.file); else clear(output, emptyHome());
  return root;
}

async function loadLevel(scopeId, list, select, depth) {
  clear(list, h('li', { class: 'muted tree-loading' }, '正在读取…'));
  try {
    const data = await get(`/api/scope-children?scope_id=${encodeURIComponent(scopeId)}`);
    const items = [];
    if (depth === 0) items.push(treeItem({ name: '全部素材', scope_id: '', indexed_count: null }, select, depth, true, data.label));
    for (const c of data.children || []) items.push(treeItem(c, select, depth, false));
    clear(list, items.length ? items : h('li', { class: 'muted' }, '没有子文件夹'));
    const first = list.querySelector('button');
    if (first && depth === 0) first.focus();
  } catch (err) {
    clear(list, h('li', null, errorNotice(err)));
  }
}

function treeItem(c, select, depth, leafOnly, labelOverride) {
  const children = h('ul', { role: 'group', hidden: true });
  const label = labelOverride || c.name;
  const expand = leafOnly ? h('span', { class: 'tree-spacer' }) : h('button', { type: 'button', class: 'tree-toggle', 'aria-label': `展开 ${c.name}`, 'aria-expanded': 'false',
    onclick: (ev) => {
      const open = ev.currentTarget.getAttribute('aria-expanded') === 'true';
      ev.currentTarget.setAttribute('aria-expanded', open ? 'false' : 'true');
      children.hidden = open;
      if (!open && !children.childElementCount) loadLevel(c.scope_id, children, select, depth + 1);
    } }, icon('chevron', 14));
  return h('li', { role: 'treeitem' },
    h('div', { class: 'tree-row' }, expand,
      h('button', { type: 'button', class: 'tree-name', onclick: () => select(c.scope_id, c.scope_id ? label : '全部素材') },
        h('span', null, c.name), c.indexed_count !== null ? h('span', { class: 'count' }, count(c.indexed_count)) : null)),
    children);
}

function skeleton(n) {
  return h('ul', { class: 'grid', 'aria-busy': 'true', 'aria-label': '正在搜索' }, Array.from({ length: n }, () => h('li', { class: 'card skeleton' }, h('div', { class: 'thumb' }), h('div', { class: 'card-body' }, h('div', { class: 'bar' }), h('div', { class: 'bar short' })))));
}

function emptyHome() {
  return h('div', { class: 'empty-home' },
    h('h2', null, '以图找图'),
    h('ol', { class: 'steps-inline' },
      h('li', null, '截图或复制一张图片'),
      h('li', null, '在这个页面按 Ctrl+V'),
      h('li', null, '立刻看到素材库里的原图和路径')));
}
