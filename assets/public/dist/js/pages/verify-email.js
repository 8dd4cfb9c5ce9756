// The page of the mailed verification link: completing the registration signs the person in.
import { completeRegistration } from '../auth.js';
import { el } from '../dom.js';
import { failureMessage } from '../notice.js';
import { navigate, pageLink } from '../router.js';
import { setUser } from '../session.js';

function page(...content) {
  return el('section', { class: 'card' }, el('h1', { i18n: 'verify.title' }), ...content);
}

function failed(message) {
  const text = message.key ? { i18n: message.key } : { text: message.text };
  return page(
    el('p', { class: 'failure', ...text }),
    el('p', { class: 'links' }, pageLink('sign-in', 'password.back_to_sign_in')),
  );
}

export default {
  title: 'verify.title',
  async render({ query }) {
    const token = query.get('token');
    if (!token) return failed({ key: 'verify.missing_token' });
    try {
      setUser((await completeRegistration(token)).user);
    } catch (error) {
      return failed(failureMessage(error));
    }
    // Replaced, so that going back or reloading does not send the used token again.
    await navigate('account', {
      replace: true,
      notice: { kind: 'success', message: { key: 'verify.done' } },
    });
    return page();
  },
};
