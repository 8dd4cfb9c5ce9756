// Any address under a language that names no page.
import { el } from '../dom.js';
import { pageLink } from '../router.js';

export default {
  title: 'common.not_found_title',
  render() {
    return el(
      'section',
      { class: 'card' },
      el('h1', { i18n: 'common.not_found_title' }),
      el('p', { i18n: 'common.not_found_text' }),
      el('p', { class: 'links' }, pageLink('', 'common.go_home')),
    );
  },
};
