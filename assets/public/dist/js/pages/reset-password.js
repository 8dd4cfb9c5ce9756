// The page of the mailed reset link: a new password, checked against the rule as it is typed.
import { resetPassword } from '../auth.js';
import { el } from '../dom.js';
import { Refusal, form, onSubmit, submitButton } from '../forms.js';
import { navigate, pageLink } from '../router.js';
import { newPasswordFields } from '../password-rule.js';

function missingToken() {
  return el(
    'section',
    { class: 'card' },
    el('h1', { i18n: 'password.reset_title' }),
    el('p', { class: 'failure', i18n: 'password.missing_token' }),
    el('p', { class: 'links' }, pageLink('forgot-password', 'password.forgot_title')),
  );
}

export default {
  title: 'password.reset_title',
  render({ query }) {
    const token = query.get('token');
    if (!token) return missingToken();
    const { password, confirm, rule } = newPasswordFields(
      'password.new_password',
      'password.confirm_password',
    );
    const reset = onSubmit(
      form(
        { id: 'reset-password-form' },
        password.row,
        confirm.row,
        submitButton('password.submit_reset'),
      ),
      async () => {
        // The server takes one password: the repetition is this page's own check.
        if (!rule.met()) throw new Refusal({ key: 'register.password_rule' }, [password.control]);
        if (password.control.value !== confirm.control.value) {
          throw new Refusal({ key: 'password.mismatch' }, [confirm.control]);
        }
        const answer = await resetPassword(token, password.control.value);
        await navigate('sign-in', {
          notice: { kind: 'success', message: { text: answer.message } },
        });
      },
    );
    return el(
      'section',
      { class: 'card' },
      el('h1', { i18n: 'password.reset_title' }),
      reset,
      el('p', { class: 'links' }, pageLink('sign-in', 'password.back_to_sign_in')),
    );
  },
};
