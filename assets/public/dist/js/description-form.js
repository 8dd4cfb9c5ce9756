// The texts of one product description: the fields the server lets a person change, the ones
// the shop keeps, and a preview of each field that holds markup.
import { definition, el } from './dom.js';
import { field } from './forms.js';
import { markupPreview } from './preview.js';

const PREVIEW_DELAY_MS = 250;

// The fields saving accepts, in the order they are shown.
const EDITABLE = [
  { name: 'name' },
  { name: 'meta_title' },
  { name: 'meta_description', multiline: true },
  { name: 'available_now' },
  { name: 'available_later' },
  { name: 'description_short', markup: true },
  { name: 'description', markup: true },
  { name: 'usage', markup: true },
];
const KEPT_BY_SHOP = ['link_rewrite', 'meta_keywords', 'delivery_in_stock', 'delivery_out_stock'];

const labelKey = (name) => `editor.field_${name}`;

function editableField({ name, multiline = false, markup = false }) {
  const { row, control } = field({
    name,
    label: labelKey(name),
    multiline: multiline || markup,
    rows: markup ? 8 : 3,
    spellcheck: markup ? 'false' : 'true',
  });
  if (!markup) return { name, row, control, refresh() {} };
  const preview = markupPreview(name, ['editor.preview', labelKey(name)]);
  let timer = 0;
  // The control carries the language of the row, and so does its preview.
  const refresh = () => preview.show(control.value, control.lang);
  control.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(refresh, PREVIEW_DELAY_MS);
  });
  row.classList.add('markup');
  row.append(
    el('p', { class: 'hint', i18n: 'editor.markup_hint' }),
    el('div', { class: 'preview-label', i18n: 'editor.preview' }),
    preview.element,
  );
  return { name, row, control, refresh };
}

function keptValue(name) {
  const nodes = definition(labelKey(name), { dataset: { field: name } });
  return { name, value: nodes[1], nodes };
}

export function descriptionForm() {
  const fields = EDITABLE.map(editableField);
  const kept = KEPT_BY_SHOP.map(keptValue);
  let baseline = null;

  const element = el(
    'div',
    { class: 'description-fields' },
    ...fields.map((f) => f.row),
    el(
      'section',
      { class: 'kept-by-shop' },
      el('h3', { i18n: 'editor.kept_by_shop' }),
      el('dl', {}, ...kept.flatMap((k) => k.nodes)),
    ),
  );

  return {
    element,
    // Shows `row`, whose texts are in `language` (a code); with `stored`, changes are measured
    // against it, else every field counts.
    fill(row, { stored, language }) {
      for (const f of fields) {
        f.control.value = row[f.name] ?? '';
        f.control.lang = language;
        f.refresh();
      }
      for (const k of kept) {
        k.value.textContent = row[k.name] ?? '';
        k.value.lang = language;
      }
      baseline = stored ? { ...row } : null;
    },
    focus() {
      fields[0].control.focus();
    },
    // What saving should send: the fields that differ from what is stored.
    changes() {
      const changed = {};
      for (const f of fields) {
        const stored = baseline ? (baseline[f.name] ?? '') : null;
        if (f.control.value !== stored) changed[f.name] = f.control.value;
      }
      return changed;
    },
    markSaved() {
      baseline = Object.fromEntries(fields.map((f) => [f.name, f.control.value]));
    },
  };
}
