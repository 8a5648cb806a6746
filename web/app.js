// Sign-in and the service's status; the full pages build on this.
const $ = (s) => document.querySelector(s);

async function api(path, body) {
  const res = await fetch(path, body === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  const data = await res.json().catch(() => ({}));
  return { ok: res.ok, status: res.status, data };
}

async function refresh() {
  const auth = await api('/api/auth-status');
  const signedIn = auth.ok && auth.data.authenticated;
  $('#login').hidden = signedIn;
  $('#status').hidden = !signedIn;
  if (!signedIn) return;
  $('#who').textContent = auth.data.user?.phone || '';
  const status = await api('/api/index-status');
  $('#index-message').textContent = status.data.message || '';
}

$('#login').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = new FormData(event.target);
  const r = await api('/api/login', { method: 'password', phone: form.get('phone'), password: form.get('password') });
  $('#login .error').textContent = r.ok ? '' : (r.data.error || '登录失败');
  if (r.ok) refresh();
});
$('#logout').addEventListener('click', async () => { await api('/api/logout', {}); refresh(); });
refresh();
