-- Tables of a fresh installation. Safe to run again: nothing is dropped or altered.
SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS `kelto_customers` (
  `id` bigint unsigned NOT NULL AUTO_INCREMENT,
  `email` varchar(255) NOT NULL,
  `password` varchar(255) NULL DEFAULT NULL,
  `first_name` varchar(100) NULL DEFAULT NULL,
  `last_name` varchar(100) NULL DEFAULT NULL,
  `role` varchar(20) NULL DEFAULT 'user',
  `provider` varchar(20) NULL DEFAULT 'local',
  `provider_id` varchar(255) NULL DEFAULT NULL,
  `avatar_url` varchar(500) NULL DEFAULT NULL,
  `is_active` tinyint(1) NULL DEFAULT 1,
  `email_verified` tinyint(1) NULL DEFAULT 0,
  `email_verification_token` varchar(255) NULL DEFAULT NULL,
  `email_verification_expires` datetime(3) NULL DEFAULT NULL,
  `password_reset_token` varchar(255) NULL DEFAULT NULL,
  `password_reset_expires` datetime(3) NULL DEFAULT NULL,
  `last_password_reset_request` datetime(3) NULL DEFAULT NULL,
  `last_login_at` datetime(3) NULL DEFAULT NULL,
  `lang` varchar(10) NULL DEFAULT 'en',
  `created_at` datetime(3) NULL DEFAULT NULL,
  `updated_at` datetime(3) NULL DEFAULT NULL,
  `deleted_at` datetime(3) NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_kelto_customers_email` (`email`),
  KEY `idx_kelto_customers_deleted_at` (`deleted_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Only the SHA-256 hex digest of a refresh token is stored; no foreign key on purpose.
CREATE TABLE IF NOT EXISTS `kelto_refresh_tokens` (
  `id` bigint unsigned NOT NULL AUTO_INCREMENT,
  `customer_id` bigint unsigned NOT NULL,
  `token_hash` varchar(64) NOT NULL,
  `expires_at` datetime(3) NOT NULL,
  `created_at` datetime(3) NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_kelto_refresh_tokens_customer_id` (`customer_id`),
  UNIQUE KEY `idx_kelto_refresh_tokens_token_hash` (`token_hash`),
  KEY `idx_kelto_refresh_tokens_expires_at` (`expires_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `kelto_language` (
  `id` bigint unsigned NOT NULL AUTO_INCREMENT,
  `created_at` datetime(3) NOT NULL,
  `updated_at` datetime(3) NULL DEFAULT NULL,
  `deleted_at` datetime(3) NULL DEFAULT NULL,
  `name` varchar(128) NOT NULL,
  `iso_code` varchar(2) NOT NULL,
  `lang_code` varchar(5) NOT NULL,
  `date_format` varchar(32) NOT NULL,
  `date_format_short` varchar(32) NOT NULL,
  `rtl` tinyint(1) NOT NULL DEFAULT 0,
  `is_default` tinyint(1) NOT NULL DEFAULT 0 COMMENT 'there should be only one default language',
  `active` tinyint(1) NOT NULL DEFAULT 1,
  `flag` varchar(16) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_language_deleted_at` (`deleted_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `kelto_scopes` (
  `id` bigint unsigned NOT NULL AUTO_INCREMENT,
  `name` varchar(255) NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_scopes_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `kelto_components` (
  `id` bigint unsigned NOT NULL AUTO_INCREMENT,
  `name` varchar(255) NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_components_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `kelto_translations` (
  `lang_id` bigint unsigned NOT NULL,
  `scope_id` bigint unsigned NOT NULL,
  `component_id` bigint unsigned NOT NULL,
  `key` varchar(255) NOT NULL,
  `data` text NULL DEFAULT NULL,
  PRIMARY KEY (`lang_id`, `scope_id`, `component_id`, `key`),
  CONSTRAINT `fk_kelto_translations_lang_id` FOREIGN KEY (`lang_id`)
    REFERENCES `kelto_language` (`id`) ON UPDATE RESTRICT ON DELETE RESTRICT,
  CONSTRAINT `fk_kelto_translations_scope_id` FOREIGN KEY (`scope_id`)
    REFERENCES `kelto_scopes` (`id`) ON UPDATE RESTRICT ON DELETE RESTRICT,
  CONSTRAINT `fk_kelto_translations_component_id` FOREIGN KEY (`component_id`)
    REFERENCES `kelto_components` (`id`) ON UPDATE RESTRICT ON DELETE RESTRICT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The shop's table, reduced to the columns this back end reads and writes.
CREATE TABLE IF NOT EXISTS `ps_product_lang` (
  `id_product` int unsigned NOT NULL,
  `id_shop` int unsigned NOT NULL,
  `id_lang` int unsigned NOT NULL,
  `description` text NULL DEFAULT NULL,
  `description_short` text NULL DEFAULT NULL,
  `link_rewrite` varchar(128) NULL DEFAULT NULL,
  `meta_description` varchar(512) NULL DEFAULT NULL,
  `meta_keywords` varchar(255) NULL DEFAULT NULL,
  `meta_title` varchar(128) NULL DEFAULT NULL,
  `name` varchar(128) NULL DEFAULT NULL,
  `available_now` varchar(255) NULL DEFAULT NULL,
  `available_later` varchar(255) NULL DEFAULT NULL,
  `delivery_in_stock` varchar(255) NULL DEFAULT NULL,
  `delivery_out_stock` varchar(255) NULL DEFAULT NULL,
  `usage` text NULL DEFAULT NULL,
  PRIMARY KEY (`id_product`, `id_shop`, `id_lang`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- A count of translation reloads, in one row: each instance sharing the database looks at it
-- and reads the translations again when another instance has reloaded them.
CREATE TABLE IF NOT EXISTS `kelto_translations_generation` (
  `id` tinyint unsigned NOT NULL,
  `generation` bigint unsigned NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
