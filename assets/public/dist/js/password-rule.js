// The server's password rule, checked while the person types. The server checks again; this
// only spares a round trip and says early what is missing.
import { el } from './dom.js';
import { field } from './forms.js';
import { label } from './i18n.js';
import { passwordPattern } from './settings.js';

// The server matches with Unicode semantics, where \d is any decimal digit; in JavaScript \d is
// 0-9 only, so it becomes \p{Nd} (an escaped backslash before a d stays as it is).
const DIGIT_CLASS = /(?<!\\)((?:\\\\)*)\\d/g;

function compile(pattern) {
  try {
    return pattern ? new RegExp(pattern.replace(DIGIT_CLASS, '$1\\p{Nd}'), 'u') : null;
  } catch {
    return null;
  }
}

function verdictOf(typed, met) {
  if (!typed) return 'empty';
  return met ? 'met' : 'unmet';
}

const VERDICT_TEXTS = { met: 'register.rule_met', unmet: 'register.rule_unmet' };

// Watches `input`; `met()` is true when the rule holds (or no rule could be read). The live
// text is written only when the verdict changes: a screen reader reads every rewrite.
export function passwordRule(input) {
  const rule = compile(passwordPattern());
  const state = el('p', { class: 'rule-state', 'aria-live': 'polite' });
  const hint = el(
    'div',
    { class: 'password-rule', id: `${input.id}-rule` },
    el('p', { i18n: 'register.password_rule' }),
    state,
  );
  input.setAttribute('aria-describedby', hint.id);
  const met = () => !rule || rule.test(input.value);
  const update = () => {
    const verdict = verdictOf(input.value !== '', met());
    if (verdict === hint.dataset.state) return;
    hint.dataset.state = verdict;
    if (VERDICT_TEXTS[verdict]) {
      label(state, VERDICT_TEXTS[verdict]);
    } else {
      delete state.dataset.i18n;
      state.textContent = '';
    }
  };
  input.addEventListener('input', update);
  update();
  return { element: hint, met };
}

// A new password and its repetition, the rule shown under the first.
export function newPasswordFields(passwordLabel, confirmLabel) {
  const password = field({
    name: 'password',
    type: 'password',
    label: passwordLabel,
    autocomplete: 'new-password',
  });
  const confirm = field({
    name: 'confirm_password',
    type: 'password',
    label: confirmLabel,
    autocomplete: 'new-password',
  });
  const rule = passwordRule(password.control);
  password.row.append(rule.element);
  return { password, confirm, rule };
}
