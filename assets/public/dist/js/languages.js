// The shop's active languages and the one the page is shown in. The server picks the language
// of its own answers from the lang_id cookie, so the page keeps that cookie in step.
import { request } from './api.js';
import { loadTexts, relabel } from './i18n.js';

const COOKIE_LIFETIME_SECONDS = 365 * 24 * 60 * 60;

let languages = [];
let current = null;
const listeners = [];

export async function loadLanguages() {
  const answer = await request('GET', '/api/v1/langs');
  languages = (Array.isArray(answer.items) ? answer.items : []).sort((a, b) => a.id - b.id);
  if (languages.length === 0) throw new Error('no active language');
}

export const allLanguages = () => languages;
export const currentLanguage = () => current;
export const languageByCode = (code) => languages.find((language) => language.iso_code === code);
export const languageById = (id) => languages.find((language) => language.id === Number(id));

function cookieLanguage() {
  const match = document.cookie.match(/(?:^|;\s*)lang_id=(\d+)/);
  return match ? languageById(match[1]) : undefined;
}

function browserLanguage() {
  return languageByCode((navigator.language || '').slice(0, 2).toLowerCase());
}

// The address names the language; without one, the last choice, the browser's, the shop's.
export function initialLanguage(codeInPath) {
  return (
    languageByCode(codeInPath) ??
    cookieLanguage() ??
    browserLanguage() ??
    languages.find((language) => language.is_default) ??
    languages[0]
  );
}

export function onLanguageChange(listener) {
  listeners.push(listener);
}

export async function useLanguage(language) {
  await loadTexts(language.id);
  current = language;
  const lifetime = `max-age=${COOKIE_LIFETIME_SECONDS}`;
  document.cookie = `lang_id=${language.id}; path=/; ${lifetime}; samesite=lax`;
  document.documentElement.lang = language.iso_code;
  document.documentElement.dir = language.rtl ? 'rtl' : 'ltr';
  relabel();
  for (const listener of listeners) listener(language);
}
