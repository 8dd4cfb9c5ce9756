// The server's public settings: the application's name, the password rule, Google sign-in.
import { request } from './api.js';

let settings = null;

export async function loadSettings() {
  settings = (await request('GET', '/api/v1/settings')).items ?? {};
}

export const appName = () => settings?.app?.name ?? '';
export const passwordPattern = () => settings?.app?.password_regex ?? '';
export const googleSignInEnabled = () => settings?.features?.oauth_google === true;
