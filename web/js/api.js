// The one way the pages talk to the service: JSON in, JSON out, errors turned into
// Chinese messages the page can show as they are.
export class ApiError extends Error {
  constructor(message, status, data) {
    super(message);
    this.status = status;
    this.data = data || {};
  }
  // The route exists on paper but this server does not offer it yet.
  get unavailable() { return this.status === 501; }
}

const listeners = new Set();
// Called with the error whenever the service says the session is gone.
export function onSignedOut(fn) { listeners.add(fn); }

export async function api(path, { body, form, signal } = {}) {
  const init = { credentials: 'same-origin', signal };
  if (form !== undefined) {
    init.method = 'POST';
    init.body = form;
  } else if (body !== undefined) {
    init.method = 'POST';
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new ApiError('无法连接凯洛系统服务，请确认服务正在运行后重试', 0);
  }
  let data = null;
  const type = res.headers.get('Content-Type') || '';
  if (type.includes('json')) data = await res.json().catch(() => null);
  if (res.ok) return data ?? {};
  let message = (data && (data.error || data.message)) || '';
  if (res.status === 501) message = message || '当前版本尚未提供这项功能';
  if (!message) message = `请求失败（${res.status}），请稍后再试`;
  const error = new ApiError(message, res.status, data);
  if (res.status === 401 && path !== '/api/login') listeners.forEach((fn) => fn(error));
  return Promise.reject(error);
}

export const get = (path, opts) => api(path, opts);
export const post = (path, body = {}) => api(path, { body });
