// Registration. The server mails a link to the verify-email page, in the page's language.
import { register } from '../auth.js';
import { el } from '../dom.js';
import { field, form, onSubmit, submitButton } from '../forms.js';
import { currentLanguage } from '../languages.js';
import { showNotice } from '../notice.js';
import { pageLink } from '../router.js';
import { passwordRule } from '../password-rule.js';

export default {
  title: 'register.title',
  render() {
    const fields = {
      first_name: field({
        name: 'first_name',
        label: 'register.first_name',
        autocomplete: 'given-name',
      }),
      last_name: field({
        name: 'last_name',
        label: 'register.last_name',
        autocomplete: 'family-name',
      }),
      email: field({
        name: 'email',
        type: 'email',
        label: 'register.email',
        autocomplete: 'email',
      }),
      password: field({
        name: 'password',
        type: 'password',
        label: 'register.password',
        autocomplete: 'new-password',
      }),
      confirm_password: field({
        name: 'confirm_password',
        type: 'password',
        label: 'register.confirm_password',
        autocomplete: 'new-password',
      }),
    };
    const rule = passwordRule(fields.password.control);
    fields.password.row.append(rule.element);
    const rows = Object.values(fields).map((f) => f.row);
    const signUp = onSubmit(
      form({ id: 'sign-up-form' }, ...rows, submitButton('register.submit')),
      async () => {
        if (!rule.met()) {
          showNotice('error', { key: 'register.password_rule' });
          fields.password.control.focus();
          return;
        }
        const values = Object.fromEntries(
          Object.entries(fields).map(([name, f]) => [name, f.control.value]),
        );
        const answer = await register({ ...values, lang: currentLanguage().iso_code });
        signUp.reset();
        fields.password.control.dispatchEvent(new Event('input'));
        showNotice('success', { text: answer.message });
      },
    );
    return el(
      'section',
      { class: 'card' },
      el('h1', { i18n: 'register.title' }),
      signUp,
      el('p', { class: 'links' }, pageLink('sign-in', 'register.have_account')),
    );
  },
};
