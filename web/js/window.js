// The desktop window's own controls. Inside the frameless desktop window the page draws
// the title strip, the three buttons and the resize edges and asks the window bridge to
// act; in a plain browser none of this appears.
import { h, icon } from './dom.js';

function bridge() {
  return window.keloWindow || null;
}

const call = async (name, ...args) => {
  const b = bridge();
  try { return b && typeof b[name] === 'function' ? await b[name](...args) : undefined; } catch { return undefined; }
};

export function installWindowChrome() {
  if (!bridge()) return false;
  document.body.classList.add('in-window');
  const bar = h('div', { class: 'window-bar kelo-drag-region', 'data-window-drag': '', ondblclick: () => call('window_toggle_maximize') },
    h('span', { class: 'window-title' }, '凯洛系统'),
    h('div', { class: 'window-buttons' },
      h('button', { type: 'button', class: 'win-btn', title: '最小化', 'aria-label': '最小化', onclick: () => call('window_minimize') }, icon('min', 14)),
      h('button', { type: 'button', class: 'win-btn', title: '最大化', 'aria-label': '最大化', onclick: () => call('window_toggle_maximize') }, icon('max', 12)),
      h('button', { type: 'button', class: 'win-btn win-close', title: '关闭', 'aria-label': '关闭', onclick: () => call('window_close') }, icon('close', 14))));
  document.body.prepend(bar);
  for (const edge of ['n', 's', 'e', 'w', 'ne', 'nw', 'se', 'sw']) document.body.append(resizeEdge(edge));
  return true;
}

// The anchor is the corner opposite the one being dragged.
const ANCHOR = { n: 'sw', s: 'nw', e: 'nw', w: 'ne', ne: 'sw', nw: 'se', se: 'nw', sw: 'ne' };

function resizeEdge(edge) {
  const strip = h('div', { class: `resize-edge resize-${edge}`, 'aria-hidden': 'true' });
  strip.addEventListener('pointerdown', async (ev) => {
    ev.preventDefault();
    strip.setPointerCapture(ev.pointerId);
    const start = { x: ev.screenX, y: ev.screenY, size: (await call('window_get_size')) || { w: 0, h: 0 } };
    let pending = false;
    const move = (e) => {
      if (pending) return;
      pending = true;
      requestAnimationFrame(async () => {
        const dx = e.screenX - start.x;
        const dy = e.screenY - start.y;
        const w = start.size.w + (edge.includes('e') ? dx : edge.includes('w') ? -dx : 0);
        const hgt = start.size.h + (edge.includes('s') ? dy : edge.includes('n') ? -dy : 0);
        await call('window_resize', w, hgt, ANCHOR[edge]);
        pending = false;
      });
    };
    const up = () => { strip.removeEventListener('pointermove', move); strip.removeEventListener('pointerup', up); };
    strip.addEventListener('pointermove', move);
    strip.addEventListener('pointerup', up);
  });
  return strip;
}

export const inDesktopWindow = () => !!bridge();
