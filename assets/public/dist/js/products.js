// The product description endpoints; all of them are behind the access guard.
import { guardedRequest } from './api.js';

const BASE = '/api/v1/restricted/product-description';

const rowQuery = ({ product, shop, lang }) => ({
  productID: product,
  productShopID: shop,
  productLangID: lang,
});

export const getDescription = (ids) =>
  guardedRequest('GET', `${BASE}/get-product-description`, { query: rowQuery(ids) });

export const saveDescription = (ids, fields) =>
  guardedRequest('POST', `${BASE}/save-product-description`, {
    query: rowQuery(ids),
    body: fields,
  });

export const translateDescription = ({ product, shop, lang }, toLang) =>
  guardedRequest('GET', `${BASE}/translate-product-description`, {
    query: {
      productID: product,
      productShopID: shop,
      productFromLangID: lang,
      productToLangID: toLang,
    },
  });
