// Form parts shared by the pages. Forms leave checking to the server, whose answers carry texts
// in the page's language, rather than to the browser's own bubbles.
import { el } from './dom.js';
import { allLanguages, currentLanguage } from './languages.js';
import { showFailure } from './notice.js';

let fieldCount = 0;

function labelled(name, label, makeControl) {
  const id = `field-${name}-${++fieldCount}`;
  const control = makeControl(id);
  const row = el('div', { class: 'field' }, el('label', { for: id, i18n: label }), control);
  return { row, control };
}

// A labelled input (or textarea when `multiline`); returns the row and the control.
export function field({
  name,
  label,
  type = 'text',
  autocomplete,
  multiline = false,
  rows = 4,
  ...props
}) {
  return labelled(name, label, (id) =>
    multiline
      ? el('textarea', { id, name, rows, ...props })
      : el('input', { id, name, type, autocomplete, ...props }),
  );
}

// A labelled choice of the shop's languages, set to the page's language.
export function languageField(name, label) {
  const choice = labelled(name, label, (id) =>
    el(
      'select',
      { id, name },
      ...allLanguages().map((language) =>
        el('option', { value: language.id, text: language.name, lang: language.iso_code }),
      ),
    ),
  );
  choice.control.value = String(currentLanguage().id);
  return choice;
}

export function form(props, ...children) {
  return el('form', { novalidate: true, ...props }, ...children);
}

export const submitButton = (key, props = {}) =>
  el('button', { type: 'submit', class: 'primary', i18n: key, ...props });

// Runs `work` with the form's controls switched off, so that nothing is sent twice.
export async function whileBusy(container, work) {
  const controls = [...container.querySelectorAll('button, input, select, textarea')].filter(
    (control) => !control.disabled,
  );
  container.setAttribute('aria-busy', 'true');
  for (const control of controls) control.disabled = true;
  try {
    return await work();
  } finally {
    for (const control of controls) control.disabled = false;
    container.removeAttribute('aria-busy');
  }
}

// Calls `handler` on submit, busy meanwhile; a failure is shown in the page's language.
export function onSubmit(formNode, handler) {
  formNode.addEventListener('submit', (event) => {
    event.preventDefault();
    whileBusy(formNode, handler).catch(showFailure);
  });
  return formNode;
}
