// Who is signed in, as the server last said. Only the server's cookies prove it; this is what
// the page shows.
import { SessionEnded } from './api.js';
import { me } from './auth.js';

let user = null;
const listeners = [];

export const currentUser = () => user;

export function onSessionChange(listener) {
  listeners.push(listener);
}

export function setUser(next) {
  const changed = JSON.stringify(next ?? null) !== JSON.stringify(user);
  user = next ?? null;
  if (changed) for (const listener of listeners) listener(user);
}

// The one session cookie scripts may read: the server sets it beside the HttpOnly ones while a
// session is signed in.
const sessionCookieSet = () => /(?:^|;\s*)is_authenticated=1(?:;|$)/.test(document.cookie);

// Asks the server once at start, and only when the cookie says there is someone to ask about:
// without it, asking would only earn refusals. An ended session means nobody is signed in.
export async function probeSession() {
  if (!sessionCookieSet()) {
    setUser(null);
    return;
  }
  try {
    setUser((await me()).user);
  } catch (error) {
    if (!(error instanceof SessionEnded)) throw error;
    setUser(null);
  }
}
