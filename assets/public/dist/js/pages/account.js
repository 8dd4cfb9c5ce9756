// The signed-in person's account, as the server knows it now.
import { me } from '../auth.js';
import { definition, el } from '../dom.js';
import { languageByCode } from '../languages.js';
import { pageLink } from '../router.js';
import { setUser } from '../session.js';

const ROLE_KEYS = { user: 'account.role_user', admin: 'account.role_admin' };

export default {
  title: 'account.title',
  guarded: true,
  async render() {
    const { user } = await me();
    setUser(user);
    const name = [user.first_name, user.last_name].filter(Boolean).join(' ');
    const language = languageByCode(user.lang);
    const role = ROLE_KEYS[user.role] ? { i18n: ROLE_KEYS[user.role] } : { text: user.role };
    return el(
      'section',
      { class: 'card wide' },
      el('h1', { i18n: 'account.title' }),
      el(
        'dl',
        { class: 'account' },
        ...definition('account.name', { text: name, dataset: { field: 'name' } }),
        ...definition('account.email', { text: user.email, dataset: { field: 'email' } }),
        ...definition('account.role', { ...role, dataset: { field: 'role' } }),
        ...definition('account.language', {
          text: language ? language.name : user.lang,
          dataset: { field: 'lang' },
        }),
      ),
      el('p', { class: 'links' }, pageLink('descriptions', 'account.open_editor')),
    );
  },
};
