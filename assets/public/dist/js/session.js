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

// Asks the server once at start; an ended session only means nobody is signed in.
export async function probeSession() {
  try {
    setUser((await me()).user);
  } catch (error) {
    if (!(error instanceof SessionEnded)) throw error;
    setUser(null);
  }
}
