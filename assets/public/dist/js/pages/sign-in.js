// Sign-in with e-mail and password, or with Google when the server offers it.
import { GOOGLE_SIGN_IN_PATH, login } from '../auth.js';
import { el } from '../dom.js';
import { field, form, onSubmit, submitButton } from '../forms.js';
import { navigateOnward, pageLink } from '../router.js';
import { setUser } from '../session.js';
import { googleSignInEnabled } from '../settings.js';

function googleSignIn() {
  if (!googleSignInEnabled()) return null;
  // The server's route leads on to Google and back, so this is a real navigation.
  return el(
    'div',
    { class: 'alternative' },
    el('p', { class: 'or', i18n: 'login.or' }),
    el('a', {
      class: 'button google',
      id: 'google-sign-in',
      href: GOOGLE_SIGN_IN_PATH,
      i18n: 'login.google',
    }),
  );
}

export default {
  title: 'login.title',
  render({ query }) {
    const email = field({
      name: 'email',
      type: 'email',
      label: 'login.email',
      autocomplete: 'email',
    });
    const password = field({
      name: 'password',
      type: 'password',
      label: 'login.password',
      autocomplete: 'current-password',
    });
    const signIn = onSubmit(
      form({ id: 'sign-in-form' }, email.row, password.row, submitButton('login.submit')),
      async () => {
        const answer = await login(email.control.value, password.control.value);
        setUser(answer.user);
        await navigateOnward(query);
      },
    );
    return el(
      'section',
      { class: 'card' },
      el('h1', { i18n: 'login.title' }),
      signIn,
      el(
        'p',
        { class: 'links' },
        pageLink('forgot-password', 'login.forgot_password'),
        pageLink('sign-up', 'login.no_account'),
      ),
      googleSignIn(),
    );
  },
};
