// Form parts shared by the pages. Forms leave checking to the server, whose answers carry texts
// in the page's language, rather than to the browser's own bubbles.
import { el } from './dom.js';
import { allLanguages, currentLanguage } from './languages.js';
import { NOTICE_ID, showFailure, showNotice } from './notice.js';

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

const CONTROLS = 'button, input, select, textarea';

// Runs `work` with the controls of `container` (or the control itself) switched off, so that
// nothing is sent twice. The focused one stays on, only marked, and keeps the focus: a disabled
// control would drop it to the page's body. While busy, a second start does nothing.
export async function whileBusy(container, work) {
  if (container.getAttribute('aria-busy') === 'true') return undefined;
  const focused = document.activeElement;
  const candidates = container.matches(CONTROLS)
    ? [container]
    : [...container.querySelectorAll(CONTROLS)];
  const controls = candidates.filter((control) => !control.disabled);
  const off = controls.filter((control) => control !== focused);
  const kept = controls.find((control) => control === focused);
  container.setAttribute('aria-busy', 'true');
  for (const control of off) control.disabled = true;
  kept?.setAttribute('aria-disabled', 'true');
  try {
    return await work();
  } finally {
    for (const control of off) control.disabled = false;
    kept?.removeAttribute('aria-disabled');
    container.removeAttribute('aria-busy');
  }
}

// A refusal by the page's own check, before anything is sent: its message and the fields it
// is about.
export class Refusal extends Error {
  constructor(message, fields) {
    super(message.key ?? message.text);
    this.notice = message;
    this.fields = fields;
  }
}

function describedBy(control, id, present) {
  const ids = (control.getAttribute('aria-describedby') ?? '')
    .split(' ')
    .filter((other) => other !== '' && other !== id);
  if (present) ids.push(id);
  if (ids.length > 0) control.setAttribute('aria-describedby', ids.join(' '));
  else control.removeAttribute('aria-describedby');
}

function markInvalid(fields) {
  for (const control of fields) {
    control.setAttribute('aria-invalid', 'true');
    describedBy(control, NOTICE_ID, true);
  }
}

function clearInvalid(formNode) {
  for (const control of formNode.querySelectorAll('[aria-invalid="true"]')) {
    control.removeAttribute('aria-invalid');
    describedBy(control, NOTICE_ID, false);
  }
}

// A refusal is shown with its fields marked and focus on the first of them; any other failure
// in the page's language, with focus on the message.
function showRefusal(error) {
  if (!(error instanceof Refusal)) {
    showFailure(error);
    return;
  }
  showNotice('error', error.notice);
  markInvalid(error.fields);
  error.fields[0].focus();
}

// Calls `handler` on submit, busy meanwhile; what it throws is shown once the form is usable
// again, since a control that is switched off cannot take the focus.
export function onSubmit(formNode, handler) {
  formNode.addEventListener('submit', (event) => {
    event.preventDefault();
    if (formNode.getAttribute('aria-busy') === 'true') return;
    clearInvalid(formNode);
    whileBusy(formNode, handler).catch(showRefusal);
  });
  return formNode;
}
