// Asks for a reset link; the server answers the same whether the address has an account or not.
import { forgotPassword } from '../auth.js';
import { el } from '../dom.js';
import { field, form, onSubmit, submitButton } from '../forms.js';
import { showNotice } from '../notice.js';
import { pageLink } from '../router.js';

export default {
  title: 'password.forgot_title',
  render() {
    const email = field({
      name: 'email',
      type: 'email',
      label: 'password.email',
      autocomplete: 'email',
    });
    const request = onSubmit(
      form({ id: 'forgot-password-form' }, email.row, submitButton('password.send_link')),
      async () => {
        showNotice('success', { text: (await forgotPassword(email.control.value)).message });
      },
    );
    return el(
      'section',
      { class: 'card' },
      el('h1', { i18n: 'password.forgot_title' }),
      el('p', { i18n: 'password.forgot_intro' }),
      request,
      el('p', { class: 'links' }, pageLink('sign-in', 'password.back_to_sign_in')),
    );
  },
};
