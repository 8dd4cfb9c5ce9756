// Builds elements without ever parsing text as markup: data reaches the page as text nodes and
// attribute values only.
import { label, labelAttribute } from './i18n.js';

// Props: `i18n` (text key), `i18nAttrs` ({attribute: key}), `text`, `dataset`, `on<event>`
// (a function), and any other name as an attribute (true: present, false/null: left out).
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'i18n') {
      label(node, value);
    } else if (name === 'i18nAttrs') {
      for (const [attribute, key] of Object.entries(value)) labelAttribute(node, attribute, key);
    } else if (name === 'text') {
      node.textContent = value;
    } else if (name === 'dataset') {
      Object.assign(node.dataset, value);
    } else if (name.startsWith('on')) {
      if (typeof value !== 'function') throw new TypeError(`${name} must be a function`);
      node.addEventListener(name.slice(2), value);
    } else {
      node.setAttribute(name, value === true ? '' : String(value));
    }
  }
  node.append(...children.flat().filter((child) => child !== null && child !== undefined));
  return node;
}

// A term of a description list with the text key `key`, and its value with `props`.
export function definition(key, props = {}) {
  return [el('dt', { i18n: key }), el('dd', props)];
}
