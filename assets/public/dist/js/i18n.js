// The page's texts, from the server's translation cache. Keys are "component.key" within the
// portal's own scope; a text that is missing shows its key.
import { ApiError, request } from './api.js';

const SCOPE = 'Portal';
// Attributes that may carry a translated text, each remembered as data-i18n-<attribute>.
const ATTRIBUTES = ['title', 'aria-label'];

let texts = {};

export async function loadTexts(languageId) {
  try {
    const answer = await request('GET', '/api/v1/translations', {
      query: { lang_id: languageId, scope: SCOPE },
    });
    texts = answer.items?.[String(languageId)]?.[SCOPE] ?? {};
  } catch (error) {
    // A language without texts of this scope is refused; its page shows the keys.
    if (!(error instanceof ApiError && error.status === 400)) throw error;
    texts = {};
  }
}

export function t(key) {
  const dot = key.indexOf('.');
  const component = texts[key.slice(0, dot)];
  const name = key.slice(dot + 1);
  const text = component && Object.hasOwn(component, name) ? component[name] : undefined;
  return typeof text === 'string' && text !== '' ? text : key;
}

// Sets a node's text from a key and remembers the key, so that a change of language can set it
// again without building the page anew (which would lose what the person typed).
export function label(node, key) {
  node.dataset.i18n = key;
  node.textContent = t(key);
  return node;
}

// An attribute's text from one key, or from several (an array) joined as "first: second".
const joined = (keys) => keys.split(' ').map(t).join(': ');

export function labelAttribute(node, attribute, keys) {
  const remembered = [keys].flat().join(' ');
  node.setAttribute(`data-i18n-${attribute}`, remembered);
  node.setAttribute(attribute, joined(remembered));
  return node;
}

export function relabel(root = document) {
  for (const node of root.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
  for (const attribute of ATTRIBUTES) {
    for (const node of root.querySelectorAll(`[data-i18n-${attribute}]`)) {
      node.setAttribute(attribute, joined(node.getAttribute(`data-i18n-${attribute}`)));
    }
  }
}
