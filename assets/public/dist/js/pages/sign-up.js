// Registration. The server mails a link to the verify-email page, in the page's language.
import { register } from '../auth.js';
import { el } from '../dom.js';
import { Refusal, field, form, onSubmit, submitButton } from '../forms.js';
import { currentLanguage } from '../languages.js';
import { showNotice } from '../notice.js';
import { pageLink } from '../router.js';
import { newPasswordFields } from '../password-rule.js';

export default {
  title: 'register.title',
  render() {
    const { password, confirm, rule } = newPasswordFields(
      'register.password',
      'register.confirm_password',
    );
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
      password,
      confirm_password: confirm,
    };
    const rows = Object.values(fields).map((f) => f.row);
    const signUp = onSubmit(
      form({ id: 'sign-up-form' }, ...rows, submitButton('register.submit')),
      async () => {
        if (!rule.met()) throw new Refusal({ key: 'register.password_rule' }, [password.control]);
        const values = Object.fromEntries(
          Object.entries(fields).map(([name, f]) => [name, f.control.value]),
        );
        const answer = await register({ ...values, lang: currentLanguage().iso_code });
        signUp.reset();
        password.control.dispatchEvent(new Event('input'));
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
