// The product description editor: choose a product, a shop and a language, read the texts,
// change and save them, or have them translated into another language and save that.
import { ApiError } from '../api.js';
import { descriptionForm } from '../description-form.js';
import { definition, el } from '../dom.js';
import { field, form, languageField, submitButton, whileBusy } from '../forms.js';
import { languageById } from '../languages.js';
import { clearNotice, showNotice } from '../notice.js';
import { getDescription, saveDescription, translateDescription } from '../products.js';
import { reportFailure, replaceQuery } from '../router.js';

const PAGE = 'descriptions';

function summary({ product, shop, lang }) {
  const entry = (key, text, name) => definition(key, { text, dataset: { field: name } });
  return [
    ...entry('editor.product', product, 'product'),
    ...entry('editor.shop', shop, 'shop'),
    ...entry('editor.language', languageById(lang)?.name ?? lang, 'lang'),
  ];
}

// The other language a translation most likely goes to.
function otherLanguage(select, lang) {
  const other = [...select.options].find((option) => option.value !== String(lang));
  if (other) select.value = other.value;
}

function choiceForm(query) {
  const product = field({ name: 'product', type: 'number', label: 'editor.product', min: 0 });
  const shop = field({ name: 'shop', type: 'number', label: 'editor.shop', min: 0 });
  const lang = languageField('lang', 'editor.language');
  product.control.value = query.get('product') ?? '';
  shop.control.value = query.get('shop') ?? '';
  if (languageById(query.get('lang'))) lang.control.value = query.get('lang');
  const element = form(
    { id: 'description-choice', class: 'choice' },
    product.row,
    shop.row,
    lang.row,
    submitButton('editor.load', { id: 'load' }),
  );
  return {
    element,
    lang: lang.control,
    complete: () => query.has('product') && query.has('shop') && query.has('lang'),
    ids: () => ({
      product: product.control.value.trim(),
      shop: shop.control.value.trim(),
      lang: lang.control.value,
    }),
  };
}

function editorPage(query) {
  const choice = choiceForm(query);
  const texts = descriptionForm();
  const editing = el('dl', { class: 'editing' });
  const startEmpty = el('button', {
    type: 'button',
    id: 'start-empty',
    i18n: 'editor.start_empty',
    hidden: true,
  });
  const target = languageField('translate_to', 'editor.translate_to');
  const save = el('button', { type: 'button', id: 'save', class: 'primary', i18n: 'editor.save' });
  const translate = el('button', { type: 'button', id: 'translate', i18n: 'editor.translate' });
  const editor = el(
    'section',
    { id: 'description', hidden: true },
    el('h2', { i18n: 'editor.editing' }),
    editing,
    texts.element,
    el(
      'div',
      { class: 'actions' },
      save,
      el(
        'div',
        { class: 'translate' },
        target.row,
        translate,
        el('p', { class: 'hint', i18n: 'editor.translate_hint' }),
      ),
    ),
  );
  // The ids of the row the fields show: saving writes there.
  let shown = null;
  let missing = null;

  const showRow = (ids, row, { stored }) => {
    shown = ids;
    texts.fill(row, { stored, language: languageById(ids.lang)?.iso_code ?? '' });
    editing.replaceChildren(...summary(ids));
    choice.lang.value = ids.lang;
    otherLanguage(target.control, ids.lang);
    startEmpty.hidden = true;
    editor.hidden = false;
    replaceQuery(PAGE, ids);
  };

  const load = async () => {
    const ids = choice.ids();
    clearNotice();
    editor.hidden = true;
    startEmpty.hidden = true;
    try {
      showRow(ids, await getDescription(ids), { stored: true });
    } catch (error) {
      reportFailure(error);
      // A row that does not exist yet is answered like any database failure; the person
      // decides whether to start one.
      if (error instanceof ApiError && error.status >= 500) {
        missing = ids;
        startEmpty.hidden = false;
      }
    }
  };

  const saveRow = async () => {
    try {
      const answer = await saveDescription(shown, texts.changes());
      texts.markSaved();
      showNotice('success', { text: answer.message });
    } catch (error) {
      reportFailure(error);
    }
  };

  const translateRow = async () => {
    showNotice('info', { key: 'editor.translating' });
    try {
      const row = await translateDescription(shown, target.control.value);
      // Not stored yet: every field counts as changed until it is saved.
      showRow({ ...shown, lang: String(row.lang_id) }, row, { stored: false });
      showNotice('success', { key: 'editor.translated' });
    } catch (error) {
      reportFailure(error);
    }
  };

  choice.element.addEventListener('submit', (event) => {
    event.preventDefault();
    whileBusy(choice.element, load);
  });
  // The button goes away with the click: the focus goes on to the first field.
  startEmpty.addEventListener('click', () => {
    showRow(missing, {}, { stored: false });
    texts.focus();
  });
  save.addEventListener('click', () => whileBusy(editor, saveRow));
  translate.addEventListener('click', () => whileBusy(editor, translateRow));

  const element = el(
    'section',
    { class: 'card editor' },
    el('h1', { i18n: 'editor.title' }),
    el('p', { i18n: 'editor.choose_first' }),
    choice.element,
    startEmpty,
    editor,
  );
  return { element, load, loadsAtOnce: choice.complete() };
}

export default {
  title: 'editor.title',
  guarded: true,
  async render({ query }) {
    const page = editorPage(query);
    // An address that names a row (a reload, a shared link) shows it straight away.
    if (page.loadsAtOnce) await whileBusy(page.element, page.load);
    return page.element;
  },
};
