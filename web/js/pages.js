// 状态, 错误 and 日志: what the service is doing, which files failed, and its runtime log.
import { get, post } from './api.js';
import { h, clear, notice, errorNotice, toast, button, busy, copyText } from './dom.js';
import { count, dateTime } from './format.js';
import { progressPanel } from './library.js';

export function statusView(ctx) {
  const progress = h('div', { class: 'panel-body' });
  const facts = h('div', { class: 'panel-body' });
  ctx.poller((s) => clear(progress, progressPanel(s)));
  (async () => {
    try {
      const [stats, version] = await Promise.all([get('/api/stats'), get('/api/version').catch(() => null)]);
      clear(progress, progressPanel(stats.index_status));
      clear(facts, h('div', { class: 'stat-tiles' },
        tile('已索引图片', count(stats.indexed_count)),
        tile('启用的素材库', `${stats.enabled_root_count} / ${stats.root_count}`),
        tile('缩略图', count(stats.cache_counts && stats.cache_counts.thumbs)),
        tile('预览图', count(stats.cache_counts && stats.cache_counts.previews))),
        stats.missing_roots && stats.missing_roots.length ? notice('warn', '这些素材库暂时连不上', stats.missing_roots.join('\n')) : null,
        h('dl', { class: 'facts' },
          h('dt', null, '索引数据库'), h('dd', null, h('code', null, stats.db_path)),
          h('dt', null, '预览图缓存'), h('dd', null, h('code', null, stats.cache_dir)),
          h('dt', null, '自动索引'), h('dd', null, stats.auto_index && stats.auto_index.enabled ? `每 ${Math.round(stats.auto_index.interval_sec / 60)} 分钟检查新增/修改图片` : '关闭'),
          version ? [h('dt', null, '版本'), h('dd', null, `${version.name} ${version.version}（${version.build}）`)] : null),
        button('复制诊断报告', (ev) => busy(ev.currentTarget, async () => {
          try { copyText(JSON.stringify(await get('/api/diagnostics'), null, 2), '诊断报告'); } catch (err) { toast(err.message, 'error'); }
        }), 'btn'));
    } catch (err) {
      clear(facts, errorNotice(err));
      try { clear(progress, progressPanel(await get('/api/index-status'))); } catch { /* shown above */ }
    }
  })();
  return h('section', { class: 'view' }, h('header', { class: 'view-head' }, h('h1', null, '状态')),
    h('div', { class: 'panels' }, h('section', { class: 'panel' }, h('h2', null, '扫描进度'), progress), h('section', { class: 'panel' }, h('h2', null, '概况'), facts)));
}

const tile = (label, value) => h('div', { class: 'tile' }, h('span', { class: 'tile-value' }, value), h('span', { class: 'tile-label' }, label));

export function errorsView() {
  const body = h('div', { class: 'panel-body' });
  const ignoredBox = h('div', { class: 'panel-body' });
  async function act(path, ignore) {
    try {
      const res = await post(ignore ? '/api/ignore-index-error' : '/api/unignore-index-error', { path });
      toast(ignore ? '已忽略' : '已恢复显示', 'ok');
      render(res.index_errors);
    } catch (err) { toast(err.message, 'error'); }
  }
  function render(data) {
    const entries = (data.entries || []).slice().reverse();
    clear(body, entries.length ? h('ul', { class: 'error-list' }, entries.map((e) => h('li', { class: 'error-row' },
      h('div', { class: 'error-main' }, h('strong', null, e.name || e.path || '未知文件'), h('code', { class: 'path-text' }, e.path), h('span', { class: 'error-msg' }, e.message)),
      h('div', { class: 'error-side' }, h('span', { class: 'muted small' }, e.time ? dateTime(e.time) : ''),
        button('复制路径', () => copyText(e.path), 'btn btn-small btn-ghost'),
        button('忽略', (ev) => busy(ev.currentTarget, () => act(e.path, true)), 'btn btn-small', { 'aria-label': `忽略 ${e.name || e.path}` })))))
      : notice('ok', '没有需要处理的错误', '最近一次索引的文件都处理好了。'),
      data.has_more ? h('p', { class: 'muted small' }, `共 ${count(data.count)} 条，这里显示最新的 ${entries.length} 条。`) : null);
    const ignored = data.ignored_entries || [];
    clear(ignoredBox, ignored.length ? h('ul', { class: 'error-list' }, ignored.map((e) => h('li', { class: 'error-row' },
      h('div', { class: 'error-main' }, h('strong', null, e.name || e.path), h('code', { class: 'path-text' }, e.path)),
      h('div', { class: 'error-side' }, button('恢复', (ev) => busy(ev.currentTarget, () => act(e.path, false)), 'btn btn-small', { 'aria-label': `恢复 ${e.name || e.path}` })))))
      : h('p', { class: 'muted' }, '没有忽略的文件。'));
  }
  get('/api/index-errors').then(render).catch((err) => clear(body, errorNotice(err)));
  return h('section', { class: 'view' }, h('header', { class: 'view-head' }, h('h1', null, '错误')),
    h('p', { class: 'lead' }, '预览失败、损坏或读不了的文件会列在这里。检查共享盘连接和文件是否还在，修复或删除损坏的文件后再点「更新索引」；不重要的文件可以「忽略」。'),
    h('div', { class: 'panels' }, h('section', { class: 'panel' }, h('h2', null, '索引错误'), body), h('section', { class: 'panel' }, h('h2', null, '已忽略'), ignoredBox)));
}

export function logsView() {
  const body = h('div', { class: 'panel-body' });
  const filter = h('select', { 'aria-label': '级别', onchange: () => load() },
    h('option', { value: '' }, '全部级别'), ['error', 'warning', 'notice', 'info'].map((l) => h('option', { value: l }, l)));
  let data = null;
  function render() {
    const level = filter.value;
    const entries = (data.entries || []).filter((e) => !level || e.level === level).reverse();
    clear(body, data.filtered ? h('p', { class: 'muted small' }, '普通账号只能看到技术事件，个人信息已隐去。') : null,
      entries.length ? h('ol', { class: 'log-list' }, entries.map((e) => h('li', { class: `log-row level-${e.level}` },
        h('time', null, e.time_text || ''), h('span', { class: 'log-level' }, e.level), h('span', { class: 'log-event' }, e.event), h('span', { class: 'log-msg' }, e.message))))
        : h('p', { class: 'muted' }, '没有日志记录。'));
  }
  async function load() {
    try { data = data || await get('/api/runtime-logs'); render(); } catch (err) { clear(body, errorNotice(err, load)); }
  }
  load();
  return h('section', { class: 'view' }, h('header', { class: 'view-head' }, h('h1', null, '日志'), h('div', { class: 'actions' }, filter, button('刷新', () => { data = null; load(); }, 'btn'))),
    h('section', { class: 'panel' }, body));
}
